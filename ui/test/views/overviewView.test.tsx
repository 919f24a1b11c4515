import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { appStore } from '../../src/store/appStore';
import { I18nProvider, makeTranslator, previewTexts } from '../../src/i18n';
import { OverviewView } from '../../src/views/overview/OverviewView';
import { installBridge, removeBridge, type Answer, type AnswerRecord } from '../support/bridgeStub';

const initial = appStore.getState();
beforeEach(() => {
  appStore.setState(initial, true);
  appStore.getState().setSession({ user: { id: 7, email: 'ada@example.test', username: 'ada', balance: 128.456, status: 'active' } });
});
afterEach(removeBridge);

const ok = (body: unknown): AnswerRecord => ({ status: 200, body });
const keyReply = (id: number, status = 'active') => ({ id, name: `Key ${id}`, masked_key: `sk-****${id}`, group_id: 2, status });
const claude = {
  id: 'claude-desktop',
  name: 'Claude Desktop',
  installed: true,
  configured: true,
  configuredKey: 'sk-****1',
  canImport: true,
};
const codex = { id: 'codex-desktop', name: 'ChatGPT Desktop', installed: false, configured: false, canImport: true };

function program(answers: Record<string, Answer> = {}) {
  return installBridge({
    sync_keys: ok([keyReply(1), keyReply(2, 'inactive')]),
    list_key_groups: ok([]),
    detect_clients: ok({ clients: [codex, claude] }),
    detect_desktop_version: ok([{ clientId: 'claude-desktop', installed: true, current: '1.2.3', latest: '1.3.0', updateAvailable: true }]),
    ...answers,
  });
}

const imported: string[] = [];
function renderOverview() {
  imported.length = 0;
  render(
    <I18nProvider initialLanguage="en">
      <OverviewView onImportClient={(id) => imported.push(id)} onRefreshBalance={() => {}} refreshing={false} />
    </I18nProvider>,
  );
}
const toasts = () => appStore.getState().toasts.map((toast) => [toast.kind, toast.message]);
const byId = (id: string) => screen.getByTestId(id);

describe('OverviewView', () => {
  it('shows the balance, every key, and the clients in family order with their state', async () => {
    program();
    renderOverview();
    expect(byId('overview-balance')).toHaveTextContent('$128.46');
    await waitFor(() => expect(byId('overview-key-count')).toHaveTextContent('2'));
    await waitFor(() => expect(byId('overview-version-claude-desktop')).toHaveTextContent('Version 1.2.3 → 1.3.0'));
    const rows = [...document.querySelectorAll('.vp-family')].map((row) => row.getAttribute('aria-label'));
    expect(rows).toEqual(['Claude Desktop', 'ChatGPT Desktop']);
    expect(byId('overview-state-claude-desktop')).toHaveClass('is-configured');
    expect(byId('overview-version-codex-desktop')).toHaveTextContent('Not installed');
    expect(byId('overview-state-codex-desktop')).toHaveTextContent('Not configured');
    // Installed: launch, import (a usable key exists), update. Not installed: install only.
    expect(screen.queryByTestId('overview-update-claude-desktop')).toBeInTheDocument();
    expect(screen.queryByTestId('overview-install-codex-desktop')).toBeInTheDocument();
    expect(screen.queryByTestId('overview-launch-codex-desktop')).toBeNull();
    // A client that is not installed is configured as on the clients page: no dead button.
    expect(byId('overview-quick-codex-desktop')).toBeEnabled();
    expect(screen.getByRole('button', { name: 'Claude Desktop Quick configure' })).toBeEnabled();
  });

  it.each([
    ['set to the relay', { configuredBaseUrl: 'https://api.corvane.example/v1', configuredForRelay: true }, 'Configured', 'is-configured', null],
    [
      'set to another provider, with the address it uses',
      { configuredBaseUrl: 'https://api.elsewhere.example/v1', configuredForRelay: false },
      'Another provider',
      'is-elsewhere',
      'Sends its requests to https://api.elsewhere.example/v1, not to Corvane.',
    ],
    ['set to a provider its file does not define', { configuredForRelay: false }, 'Another provider', 'is-elsewhere', 'Its configuration names a provider other than Corvane.'],
    ['from a back end that does not say where', {}, 'Configured', 'is-configured', null],
  ])('tells a client %s', async (_name, where, state, pill, address) => {
    const configured = { ...codex, installed: true, configured: true, configuredKey: 'sk-****9', ...where };
    program({ detect_clients: ok({ clients: [configured, claude] }) });
    renderOverview();
    await waitFor(() => expect(byId('overview-state-codex-desktop')).toHaveTextContent(state));
    expect(byId('overview-state-codex-desktop')).toHaveClass(pill);
    if (address === null) expect(screen.queryByTestId('overview-address-codex-desktop')).toBeNull();
    else expect(byId('overview-address-codex-desktop')).toHaveTextContent(address);
  });

  it('hands an import to the wizard; without a usable key there is no import', async () => {
    program();
    renderOverview();
    await waitFor(() => expect(byId('overview-import-claude-desktop')).toBeInTheDocument());
    fireEvent.click(byId('overview-import-claude-desktop'));
    expect(imported).toEqual(['claude-desktop']);
  });

  it('hides import when no key is usable', async () => {
    program({ sync_keys: ok([keyReply(2, 'inactive')]) });
    renderOverview();
    await waitFor(() => expect(byId('overview-launch-claude-desktop')).toBeInTheDocument());
    await waitFor(() => expect(byId('overview-key-count')).toHaveTextContent('1'));
    expect(screen.queryByTestId('overview-import-claude-desktop')).toBeNull();
  });

  it('a plan that cannot run only warns, with its warnings', async () => {
    const bridge = program({
      plan_tool_action: ok({ toolName: 'ChatGPT Desktop', commandPreview: 'open https://x', canExecute: false, warnings: ['', 'No download page for Linux.'] }),
    });
    renderOverview();
    await waitFor(() => expect(byId('overview-install-codex-desktop')).toBeInTheDocument());
    await act(async () => fireEvent.click(byId('overview-install-codex-desktop')));
    expect(toasts()).toContainEqual(['warning', 'No download page for Linux.']);
    expect(screen.queryByTestId('overview-action-confirm')).toBeNull();
    expect(bridge.calls.map((call) => call.command)).not.toContain('run_tool_action');
  });

  it('an update is confirmed first, then planned again and run', async () => {
    const bridge = program({
      plan_tool_action: ok({ toolName: 'Claude Desktop', commandPreview: 'open https://claude.example/download', canExecute: true }),
      run_tool_action: ok({ success: true, output: '' }),
    });
    renderOverview();
    await waitFor(() => expect(byId('overview-update-claude-desktop')).toBeInTheDocument());
    await act(async () => fireEvent.click(byId('overview-update-claude-desktop')));
    const dialog = byId('overview-action-confirm');
    expect(dialog).toHaveTextContent('Update Claude Desktop?');
    expect(dialog).toHaveTextContent('open https://claude.example/download');
    expect(dialog).toHaveTextContent('This opens the official download page only.');
    // It only opens the download page, and its button says so.
    expect(byId('overview-action-confirm-confirm')).toHaveTextContent('Open download page');
    await act(async () => fireEvent.click(byId('overview-action-confirm-confirm')));
    await waitFor(() => expect(bridge.calls.filter((call) => call.command === 'run_tool_action')).toHaveLength(1));
    expect(bridge.calls.filter((call) => call.command === 'plan_tool_action')).toHaveLength(2);
    expect(screen.queryByTestId('overview-action-confirm')).toBeNull();
  });

  it('reads the client states again on a later visit, when the store already holds them', async () => {
    appStore.getState().setClients([{ ...codex, installed: true, configured: false } as never]);
    const bridge = program({ detect_clients: ok({ clients: [{ ...codex, installed: true, configured: true, configuredKey: 'sk-****1' }] }) });
    renderOverview();
    expect(byId('overview-state-codex-desktop')).toHaveTextContent('Not configured');
    await waitFor(() => expect(byId('overview-state-codex-desktop')).toHaveTextContent('Configured'));
    expect(bridge.calls.filter((call) => call.command === 'detect_clients')).toHaveLength(1);
  });

  it('shows the detecting line while no client is known', async () => {
    program({ detect_clients: () => new Promise<AnswerRecord>(() => {}) });
    renderOverview();
    expect(byId('overview-clients-loading')).toHaveTextContent('Detecting clients…');
  });

  it('in a plain browser every client action only says to use the desktop program', async () => {
    renderOverview();
    await waitFor(() => expect(document.querySelectorAll('.vp-family').length).toBeGreaterThan(0));
    expect(document.querySelector('.vp-desktop-download')).toHaveTextContent('Download VarnelAI');
    const launch = document.querySelector<HTMLButtonElement>('[data-testid^="overview-launch-"], [data-testid^="overview-install-"]')!;
    fireEvent.click(launch);
    expect(toasts()).toEqual([['info', makeTranslator('en')(previewTexts.overviewActionBlocked)]]);
    expect(screen.queryByTestId('overview-action-confirm')).toBeNull();
  });
});
