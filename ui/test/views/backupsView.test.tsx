import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { appStore } from '../../src/store/appStore';
import { BackupsView } from '../../src/views/backups/BackupsView';
import { officialRestoreToast, sortBackups } from '../../src/views/backups/useBackups';
import { I18nProvider, makeTranslator, type Language } from '../../src/i18n';
import { installBridge, removeBridge, type Answer } from '../support/bridgeStub';

const initialState = appStore.getState();

const backup = (id: string, clientId: string, createdAt: string) => ({ id, clientId, createdAt, fileCount: 1 });

describe('backups list order and filter', () => {
  const list = [
    backup('a', 'claude-desktop', '2026-01-01T00:00:00Z'),
    backup('c', 'purify', '2026-01-02T00:00:00Z'),
    backup('b', 'codex-desktop', '2026-01-02T00:00:00Z'),
    backup('d', 'codex-desktop', ''),
  ];
  it.each([
    ['all, newest first, equal times by the greater id', 'all', ['c', 'b', 'a', 'd']],
    ['one client only', 'codex-desktop', ['b', 'd']],
    ['a client without backups', 'claude', []],
  ])('%s', (_name, filter, ids) => {
    expect(sortBackups(list, filter).map((item) => item.id)).toEqual(ids);
  });
});

describe('official sign-in restore outcome', () => {
  const t = makeTranslator('en');
  it.each([
    ['a restored backup', { restored: ['codex-desktop'], cleaned: [], kept: [], warnings: [] }, 'success', 'Official login restored.'],
    ['a removed configuration', { restored: [], cleaned: ['codex-desktop'], kept: [], warnings: [] }, 'success', 'Configuration backup restored.'],
    [
      'a client that failed is a warning with its text',
      { restored: ['claude-desktop'], cleaned: [], kept: [], warnings: ['', 'codex-desktop: config.toml is not readable'] },
      'warning',
      'could not be restored everywhere: codex-desktop: config.toml is not readable',
    ],
  ])('%s', (_name, reply, kind, text) => {
    const toast = officialRestoreToast(reply, t);
    expect(toast.kind).toBe(kind);
    expect(toast.message).toContain(text);
  });
});

describe('the official sign-in restore dialog', () => {
  const claude = { id: 'claude-desktop', name: 'Claude Desktop', installed: true, configured: true, canImport: true };
  const report = (clients: { clientId: string; installs: string[] }[]) => ({
    status: 200,
    body: {
      duplicateUserInstall: clients.some((entry) => entry.installs.length > 1),
      installs: clients.flatMap((entry) => entry.installs),
      removable: clients.flatMap((entry) => entry.installs.slice(1)),
      message: 'no duplicate install detected',
      clients,
    },
  });

  async function openDialog(answer: Answer, language: Language = 'en') {
    appStore.setState(initialState, true);
    appStore.getState().setClients([claude]);
    const bridge = installBridge({ list_config_backups: { status: 200, body: [] }, cleanup_duplicate_user_install: answer });
    render(
      <I18nProvider initialLanguage={language}>
        <BackupsView />
      </I18nProvider>,
    );
    fireEvent.click(await screen.findByTestId('backups-official'));
    await screen.findByTestId('official-login-dialog');
    await waitFor(() => expect(bridge.calls.map((call) => call.command)).toContain('cleanup_duplicate_user_install'));
    await act(async () => {});
  }

  afterEach(() => {
    cleanup();
    removeBridge();
  });

  it.each([
    ['installed once', report([{ clientId: 'claude-desktop', installs: ['/opt/Claude'] }])],
    ['not installed', report([])],
    ['installed twice, but another client', report([{ clientId: 'codex-desktop', installs: ['/opt/ChatGPT', '/home/ada/Applications/ChatGPT.AppImage'] }])],
    ['the detection failing', { status: 400, body: { code: 'toolOperationFailed', message: 'no', retryable: false } }],
  ])('warns of no second install when the client is %s', async (_name, answer) => {
    await openDialog(answer as Answer);
    const dialog = screen.getByTestId('official-login-dialog');
    expect(screen.queryByTestId('official-login-duplicates')).toBeNull();
    expect(dialog).not.toHaveTextContent(/installed in|home folder|Delete the/);
  });

  it('names both places when the client is installed twice', async () => {
    const places = ['/opt/Claude', '/home/ada/Applications/Claude-0.15.2-x86_64.AppImage'];
    await openDialog(report([{ clientId: 'claude-desktop', installs: places }]), 'zh-TW');
    const warning = await screen.findByTestId('official-login-duplicates');
    expect(warning).toHaveTextContent('Claude Desktop 安裝在多個位置：');
    for (const place of places) expect(warning).toHaveTextContent(place);
  });
});

describe('restoring a backup of the environment cleanup', () => {
  const cleanupBackup = backup('purify-20260102000000', 'purify', '2026-01-02T00:00:00Z');

  afterEach(() => {
    cleanup();
    removeBridge();
  });

  it.each([
    ['restores it like a client backup', { status: 200, body: ['/home/ada/.codex/config.toml'] }, 'success', 'Configuration backup restored.'],
    [
      'says why when the back end refuses it',
      { status: 400, body: { code: 'toolOperationFailed', message: 'CC Switch 正在运行', retryable: false } },
      'error',
      'CC Switch 正在运行',
    ],
  ])('%s', async (_name, answer, kind, text) => {
    appStore.setState(initialState, true);
    const bridge = installBridge({ list_config_backups: { status: 200, body: [cleanupBackup] }, restore_config_backup: answer });
    render(
      <I18nProvider initialLanguage="en">
        <BackupsView />
      </I18nProvider>,
    );
    const row = await screen.findByTestId('backup-row');
    expect(row).toHaveTextContent('Environment Cleanup');
    fireEvent.click(screen.getByTestId('backup-restore'));
    const dialog = await screen.findByTestId('backup-restore-dialog');
    expect(dialog).toHaveTextContent('Created by Environment Cleanup');
    fireEvent.click(screen.getByTestId('backup-restore-dialog-confirm'));
    await waitFor(() => expect(appStore.getState().toasts.map((toast) => toast.kind)).toContain(kind));
    const restores = bridge.calls.filter((call) => call.command === 'restore_config_backup');
    expect(restores.map((call) => call.args)).toEqual([{ id: cleanupBackup.id }]);
    expect(appStore.getState().toasts.find((toast) => toast.kind === kind)?.message).toContain(text);
  });
});
