// The words the views compose from the back end's ids and records: each thing by its own name in the
// page's language, never an id, a raw state or a dangling separator.
import { act, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { ClientRecord, RedeemResult } from '../../src/api/types';
import { I18nProvider, makeTranslator } from '../../src/i18n';
import type { Language } from '../../src/i18n/languages';
import { appStore } from '../../src/store/appStore';
import type { ConnectionTestRecord } from '../../src/store/clientsSlice';
import { ClientCard } from '../../src/views/clients/ClientCard';
import { connectionStatus } from '../../src/views/clients/connectionStatus';
import { uninstallHintKey } from '../../src/views/clients/uninstallHint';
import { keyLabel } from '../../src/views/keys/keyRules';
import { redeemOutcomeLine } from '../../src/views/recharge/redeemOutcome';
import { keyDisplayName } from '../../src/api/keyNames';
import { localizeMessage } from '../../src/i18n';
import { actionConfirmButton, actionConfirmTitle, actionLabel, actionOutcomeText } from '../../src/hooks/clients/actionWords';
import { ToolboxView } from '../../src/views/toolbox/ToolboxView';
import { updateKindLabel } from '../../src/views/updates/updateKind';
import { installBridge, removeBridge } from '../support/bridgeStub';

const initial = appStore.getState();
beforeEach(() => appStore.setState(initial, true));
afterEach(removeBridge);

describe('tool action confirmations', () => {
  // A desktop client's install and update open its download page, and the button says so.
  it.each<[Language, string, string, string, string]>([
    ['en', 'install', 'Install ChatGPT Desktop?', 'Open download page', 'Install'],
    ['en', 'update', 'Update ChatGPT Desktop?', 'Open download page', 'Update'],
    ['zh-CN', 'install', '确定要安装 ChatGPT Desktop 吗？', '打开下载页', '安装'],
    ['zh-TW', 'update', '確定要更新 ChatGPT Desktop 嗎？', '開啟下載頁', '更新'],
    ['zh-TW', 'uninstall', '確定要解除安裝 ChatGPT Desktop 嗎？', '確認解除安裝', '解除安裝'],
    // An action the page does not know keeps its id rather than borrowing another action's word.
    ['en', 'repair', 'repair ChatGPT Desktop?', 'Confirm install', 'repair'],
  ])('%s %s', (language, action, title, button, label) => {
    const t = makeTranslator(language);
    expect(actionConfirmTitle(action, 'ChatGPT Desktop', t)).toBe(title);
    expect(actionConfirmButton(action, 'codex-desktop', t)).toBe(button);
    expect(actionLabel(action, t)).toBe(label);
  });

  it.each<[Language, string, string]>([
    ['en', 'install', 'Confirm install'],
    ['zh-CN', 'update', '确认更新'],
  ])('%s: a client that is not a desktop client confirms its %s in its own words', (language, action, button) => {
    expect(actionConfirmButton(action, 'claude', makeTranslator(language))).toBe(button);
  });
});

describe('a finished tool action the program did not word', () => {
  it.each<[Language, string, boolean, string]>([
    ['en', 'install', true, 'ChatGPT Desktop installed.'],
    ['zh-CN', 'update', true, 'ChatGPT Desktop 已更新。'],
    ['en', 'update', false, 'Update ChatGPT Desktop: Something went wrong'],
    ['zh-TW', 'install', false, '安裝 ChatGPT Desktop：操作失敗'],
  ])('%s %s (success: %s)', (language, action, success, text) => {
    expect(actionOutcomeText(action, 'ChatGPT Desktop', success, makeTranslator(language))).toBe(text);
  });
});

describe('the redeem line', () => {
  const redeemed = (result: Partial<RedeemResult>): RedeemResult => ({ message: '', type: 'balance', value: 0, ...result });
  it.each<[string, Language, RedeemResult, string]>([
    ['a balance credit names the amount in dollars', 'en', redeemed({ value: 20, newBalance: 168.5 }), 'Credited $20.00 · Balance now $168.50'],
    ['in Simplified Chinese', 'zh-CN', redeemed({ value: 20, newBalance: 168.5 }), '已到账 $20.00 · 当前余额 $168.50'],
    ['a type the page does not know is a balance credit', 'zh-TW', redeemed({ type: 'gift', value: 1.5 }), '已入帳 $1.50'],
    ['concurrency is counted, not priced', 'en', redeemed({ type: 'concurrency', value: 2, newConcurrency: 5 }), 'Concurrency: 2 · Concurrency now 5'],
    ['a subscription in days', 'zh-CN', redeemed({ type: 'subscription', value: 30 }), '订阅：30 天'],
    ['a subscription in days, in English', 'en', redeemed({ type: 'subscription', value: 30 }), 'Subscription: 30 days'],
    ['a subscription of one day', 'en', redeemed({ type: 'subscription', value: 1 }), 'Subscription: 1 day'],
    ['a subscription in Traditional Chinese', 'zh-TW', redeemed({ type: 'subscription', value: 30 }), '訂閱：30 天'],
  ])('%s', (_name, language, result, line) => {
    expect(redeemOutcomeLine(result, makeTranslator(language))).toBe(line);
  });
});

describe('a key in a sentence', () => {
  it.each<[string, Language, { name: string; maskedKey: string }, string]>([
    ['a named key by its name', 'en', { name: ' Laptop ', maskedKey: 'sk-1f4****057b' }, 'Laptop'],
    ['a key without a name by its masked text', 'zh-CN', { name: '', maskedKey: 'sk-1f4****057b' }, 'sk-1f4****057b'],
    ['a name of blanks is no name', 'en', { name: '   ', maskedKey: 'sk-1f4****057b' }, 'sk-1f4****057b'],
    ['neither, in English', 'en', { name: '', maskedKey: '' }, 'Unnamed key'],
    ['neither, in Simplified Chinese', 'zh-CN', { name: '', maskedKey: ' ' }, '未命名密钥'],
    ['neither, in Traditional Chinese', 'zh-TW', { name: '', maskedKey: '' }, '未命名金鑰'],
  ])('%s', (_name, language, key, shown) => {
    expect(keyDisplayName(key, makeTranslator(language))).toBe(shown);
  });

  it.each<[Language, string]>([
    ['en', 'Delete ‘sk-1f4****057b’?'],
    ['zh-CN', '确定删除“sk-1f4****057b”吗？'],
    ['zh-TW', '確定刪除「sk-1f4****057b」嗎？'],
  ])('the delete prompt in %s never asks about an empty pair of quotes', (language, start) => {
    const t = makeTranslator(language);
    expect(t('deleteApiKeyPrompt', { name: keyDisplayName({ name: '', maskedKey: 'sk-1f4****057b' }, t) }).startsWith(start)).toBe(true);
  });
});

describe('the system\'s own error text inside a message', () => {
  it.each<[string, Language, string, string]>([
    ['inside a launch failure, in Simplified Chinese', 'zh-CN', '无法启动桌面应用：Permission denied', '无法启动桌面应用：没有权限（Permission denied）'],
    ['the same message in Traditional Chinese', 'zh-TW', '无法启动桌面应用：Permission denied', '無法啟動桌面應用程式：沒有權限（Permission denied）'],
    ['and in English, as the system says it', 'en', '无法启动桌面应用：Permission denied', 'Failed to launch the desktop app: Permission denied'],
    ['a missing file', 'zh-CN', 'Failed to launch the desktop app: No such file or directory', '无法启动桌面应用：文件或文件夹不存在（No such file or directory）'],
    ['a refused operation', 'zh-TW', 'Failed to launch the desktop app: Operation not permitted', '無法啟動桌面應用程式：不允許此操作（Operation not permitted）'],
    ['after a path of its own', 'zh-CN', '/opt/claude/claude: Exec format error', '/opt/claude/claude：不是可运行的程序格式（Exec format error）'],
    ['a text that only looks like one is left alone', 'zh-CN', 'Permission denied by the relay', 'Permission denied by the relay'],
  ])('%s', (_name, language, sent, shown) => {
    expect(localizeMessage(sent, language)).toBe(shown);
  });
});

describe('key labels', () => {
  it.each([
    ['a named key', { id: 7, name: 'Laptop', maskedKey: 'sk-1f4****057b' }, 'Laptop · sk-1f4****057b'],
    ['a key the relay listed without a name', { id: 7, name: '', maskedKey: 'sk-1f4****057b' }, 'sk-1f4****057b'],
    ['a name of blanks', { id: 7, name: '  ', maskedKey: 'sk-1f4****057b' }, 'sk-1f4****057b'],
    ['a name without a masked key', { id: 7, name: 'Laptop', maskedKey: '' }, 'Laptop'],
    ['neither', { id: 7, name: '', maskedKey: '' }, '#7'],
  ])('%s', (_name, key, label) => {
    expect(keyLabel(key)).toBe(label);
  });
});

describe('the uninstall hint of a desktop client', () => {
  it.each<[string, Pick<ClientRecord, 'id' | 'installed' | 'path'>, string | null]>([
    ['an AppImage in ~/Applications is a file to delete', { id: 'claude-desktop', installed: true, path: '/home/ada/Applications/Claude-0.14.10-x86_64.AppImage' }, 'desktopUninstallAppImageHint'],
    ['whatever the case of its suffix', { id: 'codex-desktop', installed: true, path: '/home/ada/Applications/chatgpt.appimage' }, 'desktopUninstallAppImageHint'],
    ['a system install goes through the package manager', { id: 'claude-desktop', installed: true, path: '/opt/Claude/claude-desktop' }, 'desktopUninstallHint'],
    ['an install whose place is unknown too', { id: 'claude-desktop', installed: true }, 'desktopUninstallHint'],
    ['a client that is not installed has nothing to remove', { id: 'claude-desktop', installed: false }, null],
    ['a client whose install state is unknown says nothing', { id: 'codex-desktop' }, null],
    ['a client that is no desktop client has its own uninstall', { id: 'codex-cli', installed: true, path: '/usr/bin/codex' }, null],
  ])('%s', (_name, client, key) => {
    expect(uninstallHintKey(client)).toBe(key);
  });
});

describe('the kind of install the updates and About cards name', () => {
  it.each<[Language, string, string]>([
    ['en', 'binary', 'Single program file'],
    ['zh-CN', 'binary', '单文件程序'],
    ['zh-TW', 'binary', '單一程式檔'],
    ['en', ' deb ', 'Debian package'],
    ['en', 'AppImage', 'AppImage'],
    ['zh-CN', 'installer', '安装程序'],
    ['en', 'flatpak', 'flatpak'],
  ])('%s %s', (language, kind, label) => {
    expect(updateKindLabel(kind, makeTranslator(language))).toBe(label);
  });
});

describe('the connection row of a client card', () => {
  const configured = { connectivity: { state: 'untested' }, configuredKeyId: 12, configuredKey: 'sk-ada…3f9c' };
  const passed: ConnectionTestRecord = { keyId: 12, maskedKey: 'sk-ada…3f9c', model: 'claude-sonnet-4-5', passed: true };
  // Codex names no key id: the masked key it holds tells which key it uses.
  const heldOnly = { connectivity: { state: 'untested' }, configuredKeyId: null, configuredKey: 'sk-ada…3f9c' };
  it.each<[string, Language, Pick<ClientRecord, 'connectivity' | 'configuredKeyId' | 'configuredKey'>, ConnectionTestRecord | undefined, [string, string] | null]>([
    ['untested until a test', 'en', configured, undefined, ['Untested', 'info']],
    ['a client naming no key id is matched by the key it holds', 'zh-CN', heldOnly, passed, ['测试通过（claude-sonnet-4-5）', 'success']],
    ['and not by another key', 'en', { ...heldOnly, configuredKey: 'sk-ada…5f38' }, passed, ['Untested', 'info']],
    ['a key id named wins over an equal masked text', 'en', { ...configured, configuredKeyId: 13 }, passed, ['Untested', 'info']],
    ['a passed test with the configured key names its model', 'en', configured, passed, ['Test passed (claude-sonnet-4-5)', 'success']],
    ['in Traditional Chinese', 'zh-TW', configured, passed, ['測試通過（claude-sonnet-4-5）', 'success']],
    ['a failed test with the configured key', 'zh-CN', configured, { ...passed, passed: false }, ['测试失败（claude-sonnet-4-5）', 'danger']],
    ['a test of another key says nothing about this configuration', 'en', configured, { ...passed, keyId: 13 }, ['Untested', 'info']],
    ['a client configured with no key of the list', 'en', { ...configured, configuredKeyId: null, configuredKey: null }, passed, ['Untested', 'info']],
    ['not configured stays so, whatever was tested', 'en', { connectivity: { state: 'unconfigured' }, configuredKeyId: 12 }, passed, ['Not configured', 'info']],
    ['a state the back end names is said in words', 'zh-CN', { connectivity: { state: 'healthy' } }, undefined, ['正常', 'success']],
    ['an unknown state is shown as it came', 'en', { connectivity: { state: 'probing' } }, undefined, ['probing', 'info']],
    ['no connectivity, no row', 'en', { connectivity: null }, passed, null],
  ])('%s', (_name, language, client, test, expected) => {
    const status = connectionStatus(client, test, makeTranslator(language));
    expect(status ? [status.text, status.tone] : null).toEqual(expected);
  });

  it('a card shows the test run on this page at once, and forgets it on sign-out', () => {
    const claude: ClientRecord = { id: 'claude-desktop', name: 'Claude Desktop', installed: true, configured: true, ...configured };
    render(
      <I18nProvider initialLanguage="en">
        <ClientCard client={claude} gatewayBase="https://gw.example/v1" onConfigure={() => {}} onLaunch={() => {}} onRefreshVersion={() => {}} />
      </I18nProvider>,
    );
    const row = screen.getByTestId('connection-status-claude-desktop');
    expect(row).toHaveTextContent(/^Untested$/);
    act(() => appStore.getState().recordConnectionTest('claude-desktop', passed));
    expect(row).toHaveTextContent(/^Test passed \(claude-sonnet-4-5\)$/);
    act(() => appStore.getState().resetAfterLogout());
    expect(appStore.getState().connectionTests).toEqual({});
  });
});

describe('the toolbox card of a desktop client', () => {
  it('names the version as a version, and gives the AppImage hint only where it is installed', async () => {
    installBridge({
      detect_clients: {
        status: 200,
        body: {
          clients: [
            { id: 'claude-desktop', name: 'Claude Desktop', installed: true, configured: false, path: '/home/ada/Applications/Claude-0.14.10-x86_64.AppImage' },
            { id: 'codex-desktop', name: 'ChatGPT Desktop', installed: false, configured: false },
          ],
        },
      },
      detect_desktop_version: { status: 200, body: [{ clientId: 'claude-desktop', current: '0.14.10', latest: '0.14.10', updateAvailable: false }] },
    });
    render(
      <I18nProvider initialLanguage="zh-CN">
        <ToolboxView />
      </I18nProvider>,
    );
    expect(await screen.findByTestId('toolbox-version-claude-desktop')).toHaveTextContent(/^版本 0\.14\.10$/);
    expect(screen.getByTestId('toolbox-uninstall-hint-claude-desktop')).toHaveTextContent('卸载时删除它的 AppImage 文件即可');
    expect(screen.getByTestId('toolbox-client-codex-desktop')).not.toHaveTextContent(/版本|卸载|状态/);
  });
});
