import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { UpdaterEvent } from '../../src/api/shell';
import { appStore } from '../../src/store/appStore';
import { percentAfter, useUpdater } from '../../src/hooks/useUpdater';
import { I18nProvider } from '../../src/i18n';
import { UpdaterPanel } from '../../src/views/updates/UpdaterPanel';
import { UpdatesCard } from '../../src/views/updates/UpdatesCard';
import { installBridge, removeBridge, type Answer } from '../support/bridgeStub';

const initial = appStore.getState();
beforeEach(() => appStore.setState(initial, true));
afterEach(removeBridge);

function Harness() {
  const updater = useUpdater();
  return (
    <>
      <UpdaterPanel updater={updater} />
      <UpdatesCard updater={updater} />
      <button type="button" onClick={() => void updater.check()}>
        loud check
      </button>
    </>
  );
}

const renderUpdater = () =>
  render(
    <I18nProvider initialLanguage="en">
      <Harness />
    </I18nProvider>,
  );
const toasts = () => appStore.getState().toasts.map((toast) => [toast.kind, toast.message]);
const title = () => screen.getByTestId('updater-title');
const ok = (body: unknown) => ({ status: 200, body });

function program(answers: Record<string, Answer>) {
  return installBridge({ app_version: ok('2.1.35'), application_update_target: ok({ bundleType: ' deb ', target: 'linux-x64' }), ...answers });
}

describe('percentAfter', () => {
  it('counts received chunks up to 99 until the download finishes', () => {
    let percent = 0;
    const progress: UpdaterEvent = { event: 'Progress', data: { chunkLength: 512 } };
    for (let i = 0; i < 150; i++) percent = percentAfter(percent, progress);
    expect(percent).toBe(99);
    expect(percentAfter(percent, { event: 'Progress', data: { chunkLength: 0 } })).toBe(99);
    expect(percentAfter(percent, { event: 'Started', data: { contentLength: 10 } })).toBe(99);
    expect(percentAfter(percent, { event: 'Finished' })).toBe(100);
  });
});

describe('application updates', () => {
  it('a silent check shows its outcome in the panel only; a check from the card toasts it', async () => {
    program({ updater_check: ok(null) });
    renderUpdater();
    await waitFor(() => expect(screen.getByTestId('updates-card')).toHaveTextContent('Version 2.1.35 · Debian package'));
    fireEvent.click(screen.getByTestId('updater-entry'));
    await waitFor(() => expect(title()).toHaveTextContent('You are on the latest version'));
    expect(toasts()).toEqual([]);
    fireEvent.click(screen.getByTestId('updates-check'));
    await waitFor(() => expect(toasts()).toEqual([['info', 'You are on the latest version.']]));
  });

  it('a failed check after a found release keeps the release and shows the failure with the feed address', async () => {
    let fail = false;
    program({
      updater_check: () => (fail ? { status: 400, body: 'feed answered 503' } : ok({ version: '2.2.0', body: null, currentVersion: '2.1.35' })),
    });
    renderUpdater();
    await waitFor(() => expect(screen.getByTestId('updater-entry')).not.toBeDisabled());
    fireEvent.click(screen.getByText('loud check'));
    await waitFor(() => expect(title()).toHaveTextContent('Update available'));
    expect(toasts()).toEqual([['info', 'Version 2.2.0 is available']]);
    await waitFor(() => expect(screen.getByTestId('updater-panel')).toHaveTextContent('No release notes were provided.'));

    fail = true;
    fireEvent.click(screen.getByTestId('updates-check'));
    await waitFor(() => expect(title()).toHaveTextContent('Update check failed'));
    expect(screen.getByTestId('updater-panel')).toHaveTextContent('v2.2.0');
    expect(screen.getByTestId('updates-error')).toHaveTextContent('feed answered 503');
    expect(screen.getByTestId('updater-install')).not.toBeDisabled();
    // The failure takes the place of the earlier check's toast.
    expect(toasts()).toEqual([['error', expect.stringMatching(/^Update check failed: feed answered 503 \(manifest address: https:\/\/.+latest\.json\?r=2\.1\.35\)$/)]]);
  });

  it('installs with the progress the download reports, then allows nothing more', async () => {
    const bridge = program({
      updater_check: ok({ version: '2.2.0', body: 'Fixes.' }),
      updater_download_and_install: (args) => {
        const stream = bridge.stream();
        stream.emit('channel', { id: args.onEvent, message: { event: 'Started', data: { contentLength: 3 } } }, '1');
        stream.emit('channel', { id: args.onEvent, message: { event: 'Progress', data: { chunkLength: 1 } } }, '2');
        stream.emit('channel', { id: args.onEvent, message: { event: 'Finished' } }, '3');
        return { status: 200, body: null, sequence: 3 };
      },
    });
    renderUpdater();
    await waitFor(() => expect(screen.getByTestId('updater-entry')).not.toBeDisabled());
    fireEvent.click(screen.getByTestId('updater-entry'));
    await waitFor(() => expect(screen.getByTestId('updater-install')).toBeInTheDocument());
    expect(screen.getByTestId('updater-panel')).toHaveTextContent('Fixes.');
    await act(async () => fireEvent.click(screen.getByTestId('updater-install')));
    await waitFor(() => expect(title()).toHaveTextContent('Update installed'));
    expect(toasts()).toEqual([['success', 'Update installed. The app will restart.']]);
    expect(screen.getByTestId('updates-check')).toBeDisabled();
    expect(screen.getByTestId('updates-install')).toBeDisabled();
  });

  it('an unknown version keeps every check disabled', async () => {
    const bridge = program({ app_version: { status: 400, body: 'no version' } });
    renderUpdater();
    await waitFor(() => expect(bridge.calls.map((call) => call.command)).toContain('application_update_target'));
    expect(screen.getByTestId('updater-entry')).toBeDisabled();
    expect(screen.getByTestId('updates-check')).toBeDisabled();
    fireEvent.click(screen.getByText('loud check'));
    expect(bridge.calls.map((call) => call.command)).not.toContain('updater_check');
  });
});

describe('what the updates say about themselves', () => {
  function Started({ language }: { language: 'en' | 'zh-CN' | 'zh-TW' }) {
    return (
      <I18nProvider initialLanguage={language}>
        <StartedHarness />
      </I18nProvider>
    );
  }
  function StartedHarness() {
    const updater = useUpdater({ checkOnStart: true });
    return (
      <>
        <UpdaterPanel updater={updater} />
        <UpdatesCard updater={updater} />
      </>
    );
  }
  const unsupported = {
    platform: 'linux',
    arch: 'x86_64',
    target: 'linux-x86_64',
    bundleType: 'binary',
    supported: false,
    message: 'updates are not supported for this installation: no update signing key is configured',
  };

  it.each([
    ['en', 'This build cannot update itself.', 'Not available in this build'],
    ['zh-CN', '当前版本无法自行更新。', '当前版本不支持自动更新'],
    ['zh-TW', '目前版本無法自行更新。', '目前版本不支援自動更新'],
  ] as const)('a build that cannot update itself says so once in %s and offers no check', async (language, card, panel) => {
    const bridge = program({ application_update_target: ok(unsupported), updater_check: { status: 400, body: 'no update signing key is configured' } });
    render(<Started language={language} />);
    await waitFor(() => expect(screen.getByTestId('updates-status')).toHaveTextContent(card));
    expect(screen.getByTestId('updater-panel')).toHaveTextContent(panel);
    const shown = document.body.textContent ?? '';
    expect(shown).not.toMatch(/latest version|最新版本|signing key/);
    expect(shown.split(card).length).toBe(2);
    expect(screen.queryByTestId('updates-check')).toBeNull();
    expect(screen.queryByTestId('updater-recheck')).toBeNull();
    expect(screen.queryByRole('button', { name: /update|更新/i })).toBeNull();
    await act(async () => {});
    expect(bridge.calls.map((call) => call.command)).not.toContain('updater_check');
  });

  it('a check that fails for another reason shows the failure state, never the latest version', async () => {
    program({ updater_check: { status: 400, body: 'the update feed answered HTTP 503' } });
    render(<Started language="en" />);
    await waitFor(() => expect(title()).toHaveTextContent('Update check failed'));
    expect(screen.getByTestId('updater-panel')).toHaveTextContent('Click to retry');
    const status = screen.getByTestId('updates-status');
    expect(status).toHaveTextContent('Update check failed');
    expect(status).toHaveTextContent('Click to retry');
    expect(document.body).not.toHaveTextContent('You are on the latest version');
    expect(screen.getByTestId('updates-check')).toBeEnabled();
  });

  it("shows a failed check's reason in the page's language", async () => {
    program({ updater_check: { status: 400, body: 'the update feed answered HTTP 503' } });
    render(<Started language="zh-CN" />);
    await waitFor(() => expect(screen.getByTestId('updates-status')).toHaveTextContent('检查更新失败'));
    expect(screen.getByTestId('updates-error')).toHaveTextContent('更新清单返回 HTTP 503');
    expect(document.body).not.toHaveTextContent('update feed');
  });

  it('claims the latest version only after a check that said so', async () => {
    let answer: (() => void) | null = null;
    program({ updater_check: () => new Promise((resolve) => (answer = () => resolve(ok(null)))) });
    render(<Started language="en" />);
    await waitFor(() => expect(answer).not.toBeNull());
    expect(screen.getByTestId('updates-status')).not.toHaveTextContent('latest version');
    await act(async () => answer!());
    await waitFor(() => expect(screen.getByTestId('updates-status')).toHaveTextContent('You are on the latest version'));
  });
});
