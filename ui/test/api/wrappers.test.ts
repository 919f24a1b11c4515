import { afterEach, describe, expect, it } from 'vitest';
import { commandNames } from '../../src/api/commands';
import * as history from '../../src/api/codexHistory';
import * as wrappers from '../../src/api/wrappers';
import { defaultEndpoints } from '../../src/endpoints/rules';
import { installBridge, removeBridge } from '../support/bridgeStub';

afterEach(removeBridge);

const bounds = { x: 1, y: 2, width: 3, height: 4 };
const historySettings = { restorePinnedProjects: true, keepCount: 5, pinnedProjects: [] };

// The argument object each command actually reads.
const cases: [string, () => Promise<unknown>, string, Record<string, unknown>][] = [
  ['copyApiKey', () => wrappers.copyApiKey(7, false), 'copy_api_key', { id: 7, rotate: false }],
  ['deleteApiKey', () => wrappers.deleteApiKey(9), 'delete_api_key', { id: 9 }],
  ['restoreConfigBackup', () => wrappers.restoreConfigBackup('b-1'), 'restore_config_backup', { id: 'b-1' }],
  ['restoreOfficialLogin', () => wrappers.restoreOfficialLogin('codex-desktop'), 'restore_official_login', { clientIds: ['codex-desktop'] }],
  ['applyClientConfigs', () => wrappers.applyClientConfigs(['p1', 'p2']), 'apply_client_configs', { request: { previewIds: ['p1', 'p2'] } }],
  ['planToolAction', () => wrappers.planToolAction('claude-desktop', 'install'), 'plan_tool_action', { request: { toolId: 'claude-desktop', action: 'install', confirm: false } }],
  ['planToolLaunch', () => wrappers.planToolLaunch('codex-desktop'), 'plan_tool_launch', { request: { toolId: 'codex-desktop' } }],
  ['purifyEnvironment', () => wrappers.purifyEnvironment(), 'purify_environment', { ids: [] }],
  ['resetCodexEnvironment', () => wrappers.resetCodexEnvironment(), 'reset_codex_environment', {}],
  ['passwordLogin2fa', () => wrappers.passwordLogin2fa('t', '123456'), 'password_login_2fa', { tempToken: 't', totpCode: '123456' }],
  ['setTrayLanguage', () => wrappers.setTrayLanguage('zh-TW'), 'set_tray_language', { language: 'zh-TW' }],
  ['listImportModels', () => wrappers.listImportModels(3), 'list_import_models', { keyId: 3 }],
  ['finishImport', () => wrappers.finishImport(['claude-desktop']), 'finish_import', { clientIds: ['claude-desktop'] }],
  ['testAgentConnection', () => wrappers.testAgentConnection(3, 'claude-desktop', 'm'), 'test_agent_connection', { keyId: 3, clientId: 'claude-desktop', model: 'm' }],
  ['syncHistory', () => history.syncHistory(historySettings), 'sync_codex_history', { options: historySettings }],
  ['pruneHistoryBackups', () => history.pruneHistoryBackups(2), 'prune_codex_history_backups', { keepCount: 2 }],
  ['openOnlineShop', () => wrappers.openOnlineShop(bounds, 'dark', 'en'), 'open_online_shop', { bounds, theme: 'dark', language: 'en' }],
  ['layoutOnlineUsage', () => wrappers.layoutOnlineUsage(bounds), 'layout_online_usage', { bounds }],
  ['getEmbeddedPurchaseUrl', () => wrappers.getEmbeddedPurchaseUrl('light', 'zh-CN'), 'get_embedded_purchase_url', { theme: 'light', language: 'zh-CN' }],
  ['undoCodexEnvironmentReset', () => wrappers.undoCodexEnvironmentReset('r-1'), 'undo_codex_environment_reset', { backupId: 'r-1' }],
  ['inspectWorkingDirectory', () => wrappers.inspectWorkingDirectory('/home/u/work'), 'inspect_working_directory', { path: '/home/u/work' }],
  ['cleanupDuplicateUserInstall', () => wrappers.cleanupDuplicateUserInstall('codex-desktop'), 'cleanup_duplicate_user_install', { clientId: 'codex-desktop' }],
  ['cancelToolAction', () => wrappers.cancelToolAction('codex-desktop'), 'cancel_tool_action', { toolId: 'codex-desktop' }],
  ['focusMainWindow', () => wrappers.focusMainWindow(), 'focus_main_window', {}],
  ['passwordLogin', () => wrappers.passwordLogin(' a@b.example ', ' pw '), 'password_login', { email: ' a@b.example ', password: ' pw ' }],
  ['listAgentModels', () => wrappers.listAgentModels(4, 'codex-desktop'), 'list_agent_models', { keyId: 4, clientId: 'codex-desktop' }],
];

describe('wrapper arguments', () => {
  it.each(cases)('%s sends exactly what its command reads', async (_name, call, command, args) => {
    const { calls } = installBridge();
    await call().catch(() => {});
    expect(calls).toEqual([{ command, args, token: 'test-token' }]);
  });

  it('setEndpoints sends the record in the back end spelling', async () => {
    const { calls } = installBridge();
    await wrappers.setEndpoints({ ...defaultEndpoints, apiBase: 'https://my.example/api/v1', hosts: ['my.example'] });
    expect(calls[0].args).toEqual({
      endpoints: {
        api_base: 'https://my.example/api/v1',
        gateway_base: defaultEndpoints.gatewayBase,
        claude_base: defaultEndpoints.claudeBase,
        site_base: defaultEndpoints.siteBase,
        desktop_auth_url: defaultEndpoints.desktopAuthUrl,
        purchase_url: defaultEndpoints.purchaseUrl,
        payment_result_url: defaultEndpoints.paymentResultUrl,
        update_endpoint: defaultEndpoints.updateEndpoint,
        hosts: ['my.example'],
      },
    });
  });

  it('the command table holds 85 distinct names', () => {
    expect(Object.values(commandNames)).toHaveLength(85);
    expect(new Set(Object.values(commandNames)).size).toBe(85);
  });
});

describe('wrapper results', () => {
  it.each([
    [
      'the restored paths and what was left out',
      { files: ['/home/ada/.codex/config.toml', '/home/ada/.codex/auth.json'], warnings: ['未恢复 ~/.codex/config.toml：备份之后它已被删除，未重新创建。'] },
      { files: ['/home/ada/.codex/config.toml', '/home/ada/.codex/auth.json'], partialFiles: [], warnings: ['未恢复 ~/.codex/config.toml：备份之后它已被删除，未重新创建。'] },
    ],
    [
      'a file put back in part',
      { files: ['/home/ada/.cc-switch/cc-switch.db'], partialFiles: ['~/.cc-switch/cc-switch.db'], warnings: ['CC Switch 此后又用了 p1'] },
      { files: ['/home/ada/.cc-switch/cc-switch.db'], partialFiles: ['~/.cc-switch/cc-switch.db'], warnings: ['CC Switch 此后又用了 p1'] },
    ],
    ['nothing put back', { files: [], partialFiles: [], warnings: [] }, { files: [], partialFiles: [], warnings: [] }],
    ['a bare list of paths, as nothing left out', ['/home/ada/.codex/config.toml'], { files: ['/home/ada/.codex/config.toml'], partialFiles: [], warnings: [] }],
    ['blank warnings dropped', { files: [], warnings: ['', ' '] }, { files: [], partialFiles: [], warnings: [] }],
  ])('a backup restore gives back %s as the command answers them', async (_name, body, expected) => {
    installBridge({ restore_config_backup: { status: 200, body } });
    await expect(wrappers.restoreConfigBackup('b-1')).resolves.toEqual(expected);
    removeBridge();
  });

  it('syncKeys accepts a bare list and an object holding keys', async () => {
    installBridge({ sync_keys: { status: 200, body: [{ id: '12' }] } });
    expect((await wrappers.syncKeys()).keys.map((key) => [key.id, key.name])).toEqual([[12, 'API Key #12']]);
    removeBridge();
    installBridge({ sync_keys: { status: 200, body: { keys: [{ id: 3, name: 'k' }] } } });
    expect((await wrappers.syncKeys()).keys.map((key) => key.name)).toEqual(['k']);
    removeBridge();
    installBridge({ sync_keys: { status: 200, body: {} } });
    expect((await wrappers.syncKeys()).keys).toEqual([]);
  });

  it('session replies keep the user and the expiry, never the tokens', async () => {
    const reply = {
      accessToken: 'at',
      refreshToken: 'rt',
      tokenType: 'Bearer',
      expiresAt: '2030-01-01T00:00:00Z',
      user: { id: 7, email: 'u@x.example', username: 'u', balance: '2.5', status: 'active' },
    };
    installBridge({ restore_session: { status: 200, body: reply }, password_login_2fa: { status: 200, body: { user: null } } });
    const session = await wrappers.restoreSession();
    expect(session).toEqual({ expiresAt: '2030-01-01T00:00:00Z', user: { id: 7, email: 'u@x.example', username: 'u', balance: 2.5, status: 'active' } });
    await expect(wrappers.passwordLogin2fa('t', '123456')).resolves.toBeNull();
  });

  it('a password sign-in that asks for the second factor keeps the token and the masked address', async () => {
    installBridge({ password_login: { status: 200, body: { authenticated: false, requires2fa: true, tempToken: 'tmp', userEmailMasked: 'a***@b.example' } } });
    await expect(wrappers.passwordLogin('a@b.example', 'secret')).resolves.toEqual({
      authenticated: false,
      requires2fa: true,
      tempToken: 'tmp',
      userEmailMasked: 'a***@b.example',
      session: null,
    });
  });

  it('key groups convert their rates and leave an absent own rate absent', async () => {
    installBridge({
      list_key_groups: {
        status: 200,
        body: [
          { id: 2, name: 'Codex', description: null, platform: 'openai', rateMultiplier: '1.5', userRateMultiplier: 1.2 },
          { id: 3, name: 'Claude', platform: 'anthropic', rateMultiplier: 2 },
        ],
      },
    });
    const groups = await wrappers.listKeyGroups();
    expect(groups[0]).toEqual({ id: 2, name: 'Codex', description: null, platform: 'openai', rateMultiplier: 1.5, userRateMultiplier: 1.2 });
    expect('userRateMultiplier' in groups[1]).toBe(false);
  });

  it('copyApiKey refuses an answer that is not the key text; null only means "rotation needed" when it may not rotate', async () => {
    installBridge({ copy_api_key: { status: 200, body: null } });
    await expect(wrappers.copyApiKey(3, true)).rejects.toThrow('copy_api_key: the key text is missing');
    await expect(wrappers.copyApiKey(3, false)).resolves.toBeNull();
    installBridge({ copy_api_key: { status: 200, body: 7 } });
    await expect(wrappers.copyApiKey(3, false)).rejects.toThrow('copy_api_key: the key text is missing');
  });

  it('refreshSessionUser unwraps the user member', async () => {
    installBridge({ refresh_session_user: { status: 200, body: { user: { id: 1, balance: 2 } } } });
    await expect(wrappers.refreshSessionUser()).resolves.toEqual({ id: 1, balance: 2 });
  });

  it('prepareKeyImport keeps the import session but never the key text', async () => {
    installBridge({
      prepare_key_import: {
        status: 200,
        body: { keyId: 3, stage: 'ready', clientIds: ['a'], ready: true, key: 'sk-secret', models: [{ slug: 'm1' }, { model: '' }] },
      },
    });
    expect(await wrappers.prepareKeyImport(3)).toEqual({
      keyId: 3,
      stage: 'ready',
      clientIds: ['a'],
      ready: true,
      models: [{ id: 'm1', ownedBy: '' }],
    });
  });

  it('detectClients streams each client and answers the final list', async () => {
    const bridge = installBridge({
      detect_clients: (args) => {
        bridge.stream().emit('channel', { id: args.onClient, message: { id: 'ChatGPT-Desktop', installed: true } });
        return { status: 200, body: { clients: [{ id: 'claude-desktop', latestVersion: '1.2' }], conflicts: [] } };
      },
    });
    const streamed: string[] = [];
    const clients = await wrappers.detectClients((client) => streamed.push(client.id));
    expect(streamed).toEqual(['codex-desktop']);
    expect(clients.map((client) => [client.id, client.version])).toEqual([['claude-desktop', { latest: '1.2', updateAvailable: false }]]);
  });

  it('answers fixed values outside the desktop program without invoking anything', async () => {
    await expect(wrappers.getLocalBridgeStatus()).resolves.toEqual({ running: false, routeCount: 0 });
    await expect(wrappers.listAgentModels(3, 'claude-desktop')).resolves.toEqual({
      clientId: 'claude-desktop',
      groupId: 0,
      models: [],
      missingClaudeDesktopSlots: [],
    });
  });

  it('previewClientConfig refuses an incomplete preview without the command prefix', async () => {
    installBridge({ preview_client_config: { status: 200, body: { id: 'p', clientId: 'other', files: [{ path: 'x' }] } } });
    await expect(wrappers.previewClientConfig({ clientId: 'codex-desktop' })).rejects.toThrow(
      new Error('配置预览返回不完整，请重新生成预览。'),
    );
  });
});
