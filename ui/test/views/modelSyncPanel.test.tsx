import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { appStore } from '../../src/store/appStore';
import { afterEach, describe, expect, it } from 'vitest';
import { I18nProvider } from '../../src/i18n';
import { ModelSyncPanel } from '../../src/views/settings/ModelSyncPanel';
import { installBridge, removeBridge, type Answer } from '../support/bridgeStub';

afterEach(() => removeBridge());


const status = (over: Record<string, unknown> = {}) => ({
  enabled: true,
  pinnedSlots: ['haiku'],
  intervalMinutes: 15,
  lastChecked: null,
  lastUpdated: null,
  state: 'idle',
  message: 'idle message',
  changes: [],
  ...over,
});

function renderWith(answers: Record<string, Answer>) {
  const bridge = installBridge({ get_model_sync_status: { status: 200, body: status() }, ...answers });
  render(<ModelSyncPanel />);
  return bridge;
}

describe('ModelSyncPanel', () => {
  it('appends a newly pinned slot after the pinned ones and shows the reply', async () => {
    const bridge = renderWith({
      set_model_sync_options: (args) => ({ status: 200, body: status({ ...(args.options as object), message: 'saved' }) }),
    });
    await screen.findByText('idle message');
    fireEvent.click(screen.getByLabelText('Opus'));
    await screen.findByText('saved');
    const save = bridge.calls.find((call) => call.command === 'set_model_sync_options');
    expect(save?.args).toEqual({ options: { enabled: true, pinnedSlots: ['haiku', 'opus'] } });
    expect(screen.getByLabelText('Opus')).toBeChecked();
  });

  it('a refused save shows its fixed text, never the rejection, and the controls snap back', async () => {
    renderWith({ set_model_sync_options: { status: 400, body: { code: 'invalidInput', message: 'back-end detail' } } });
    await screen.findByText('idle message');
    fireEvent.click(screen.getByLabelText('Sonnet'));
    expect(await screen.findByRole('alert')).toHaveTextContent('The setting was not saved; the old rules stay. Try again.');
    expect(screen.queryByText(/back-end detail/)).toBeNull();
    await waitFor(() => expect(screen.getByLabelText('Sonnet')).not.toBeChecked());
  });

  it('with the sync off, the pins and the pull are locked; an empty message stays empty', async () => {
    renderWith({ get_model_sync_status: { status: 200, body: status({ enabled: false, message: '' }) } });
    await waitFor(() => expect(screen.getByLabelText('Update the managed model configuration automatically')).not.toBeDisabled());
    expect(screen.getByLabelText('Haiku')).toBeDisabled();
    expect(screen.getByRole('button', { name: 'Fetch now' })).toBeDisabled();
    expect(screen.queryByText('Reading the sync status…')).toBeNull();
  });

  it('reads the status again when the page changes a client configuration, without a pull', async () => {
    let answered = 0;
    const bridge = renderWith({
      get_model_sync_status: () => {
        answered += 1;
        return { status: 200, body: status({ message: answered === 1 ? 'unmanaged message' : 'idle message' }) };
      },
    });
    await screen.findByText('unmanaged message');
    act(() => appStore.getState().noteConfigurationChanged());
    await screen.findByText('idle message');
    expect(bridge.calls.map((call) => call.command)).toEqual(['get_model_sync_status', 'get_model_sync_status']);
  });

  it('wraps its status at words', async () => {
    renderWith({});
    const region = await screen.findByTestId('model-sync-status');
    expect(region).toHaveClass('vp-break-words');
    expect(region.style.wordBreak).toBe('');
  });

  it('a pull shows the change lines and both times of the reply', async () => {
    renderWith({
      sync_models_now: {
        status: 200,
        body: status({
          state: 'updated',
          message: 'updated message',
          lastChecked: '2026-01-02T03:04:05+00:00',
          lastUpdated: '2026-01-02T03:04:05+00:00',
          changes: ['sonnet: a → b'],
        }),
      },
    });
    await screen.findByText('idle message');
    fireEvent.click(screen.getByRole('button', { name: 'Fetch now' }));
    await screen.findByText('sonnet: a → b');
    expect(screen.getByText(/^Last checked: /)).toBeInTheDocument();
    expect(screen.getByText(/^Last updated: /)).toBeInTheDocument();
  });

  // The status comes from the back end in Simplified Chinese; the panel shows the chosen language.
  it.each([
    ['en', 'On; pinned slots keep their model, the others follow newer releases of the same series.'],
    ['zh-CN', '已开启；固定槽位保持当前模型，其他槽位跟随同系列正式版本。'],
    ['zh-TW', '已開啟；固定槽位保持目前模型，其他槽位跟隨同系列正式版本。'],
  ] as const)('shows the back end\'s status in %s', async (language, shown) => {
    installBridge({ get_model_sync_status: { status: 200, body: status({ message: '已开启；固定槽位保持当前模型，其他槽位跟随同系列正式版本。' }) } });
    render(
      <I18nProvider initialLanguage={language}>
        <ModelSyncPanel />
      </I18nProvider>,
    );
    expect(await screen.findByText(shown)).toBeInTheDocument();
  });

  // The times follow the page's language, not the browser's own.
  it.each(['en', 'zh-CN', 'zh-TW'] as const)('writes the last check and update in the %s form', async (language) => {
    const checked = '2026-01-02T15:04:05+00:00';
    const updated = '2025-11-30T08:00:00+00:00';
    installBridge({ get_model_sync_status: { status: 200, body: status({ lastChecked: checked, lastUpdated: updated }) } });
    render(
      <I18nProvider initialLanguage={language}>
        <ModelSyncPanel />
      </I18nProvider>,
    );
    const shown = (instant: string) => new Date(instant).toLocaleString(language);
    const line = screen.getByRole('status');
    await waitFor(() => expect(line.textContent).toContain(shown(checked)));
    expect(line.textContent).toContain(shown(updated));
    if (language !== 'en') expect(line.textContent).not.toContain(new Date(checked).toLocaleString('en-US'));
  });

  it('in browser preview mode calls nothing and locks every control', () => {
    render(<ModelSyncPanel />);
    expect(screen.getByRole('status')).toHaveTextContent("The web preview does not reach this computer's configuration; it takes effect in the desktop client.");
    expect(screen.getByLabelText('Update the managed model configuration automatically')).toBeDisabled();
    expect(screen.getByRole('button', { name: 'Fetch now' })).toBeDisabled();
  });
});
