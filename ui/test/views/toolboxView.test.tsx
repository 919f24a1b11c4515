// The toolbox's planned actions against the stand-in bridge: what the user is told when a plan is refused or fails.
import { planLineShown } from '../../src/hooks/clients/actionWords';
import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { appStore } from '../../src/store/appStore';
import { I18nProvider } from '../../src/i18n';
import type { Language } from '../../src/i18n/languages';
import { ToolboxView } from '../../src/views/toolbox/ToolboxView';
import { installBridge, removeBridge, type Answer } from '../support/bridgeStub';

const initial = appStore.getState();
beforeEach(() => appStore.setState(initial, true));
afterEach(removeBridge);

const codex = { id: 'codex-desktop', name: 'ChatGPT Desktop', installed: false, configured: false, canImport: true };
const toasts = () => appStore.getState().toasts.map((toast) => [toast.kind, toast.message]);

describe('ToolboxView', () => {
  it.each([
    ['a failed plan is told once, as the failure', { status: 400, body: { code: 'network_error', message: 'planner offline' } }, [['error', 'planner offline']]],
    [
      'a refused plan is told by its warnings',
      { status: 200, body: { toolId: 'codex-desktop', action: 'install', canExecute: false, command: 'x', warnings: ['', 'Not on this system.'] } },
      [['warning', 'Not on this system.']],
    ],
  ])('%s', async (_name, plan: Answer, expected) => {
    installBridge({
      detect_clients: { status: 200, body: { clients: [codex] } },
      detect_desktop_version: { status: 200, body: [] },
      plan_tool_action: plan,
    });
    render(
      <I18nProvider initialLanguage="en">
        <ToolboxView />
      </I18nProvider>,
    );
    fireEvent.click(await screen.findByTestId('toolbox-install-codex-desktop'));
    await waitFor(() => expect(toasts().length).toBeGreaterThan(0));
    await waitFor(() => expect(screen.getByTestId('toolbox-install-codex-desktop')).toBeEnabled());
    expect(toasts()).toEqual(expected);
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  const hintSaid: Record<Language, string> = {
    en: 'Finish the install, then click Refresh client status in the Toolbox to detect it.',
    'zh-CN': '完成安装后，请在“工具箱”中点击“刷新客户端状态”检测。',
    'zh-TW': '完成安裝後，請在「工具箱」中按「重新整理用戶端狀態」偵測。',
  };

  // The program words the opened page in Simplified Chinese; the card says it in the page's language.
  it.each<[Language, string, string, string, string]>([
    ['en', 'Open download page', 'The official download page is open: https://chatgpt.example/download.', 'Confirm install', 'Download page opened'],
    ['zh-CN', '打开下载页', '已打开官方下载页：https://chatgpt.example/download。', '确认安装', '已打开下载页'],
    ['zh-TW', '開啟下載頁', '已開啟官方下載頁：https://chatgpt.example/download。', '確認安裝', '已開啟下載頁'],
  ])('in %s an install confirms with opening the download page, and its card speaks the page\'s language', async (language, button, said, notSaid, badge) => {
    installBridge({
      detect_clients: { status: 200, body: { clients: [codex] } },
      detect_desktop_version: { status: 200, body: [] },
      plan_tool_action: { status: 200, body: { toolId: 'codex-desktop', toolName: 'ChatGPT Desktop', action: 'install', canExecute: true, commandPreview: 'open', warnings: [] } },
      run_tool_action: {
        status: 200,
        body: {
          toolId: 'codex-desktop',
          action: 'install',
          success: true,
          output: '已打开官方下载页：https://chatgpt.example/download。请在网页中完成安装或更新，返回VarnelAI后刷新检测。',
          exitCode: 0,
          cancelled: false,
        },
      },
    });
    render(
      <I18nProvider initialLanguage={language}>
        <ToolboxView />
      </I18nProvider>,
    );
    fireEvent.click(await screen.findByTestId('toolbox-install-codex-desktop'));
    const confirm = await screen.findByTestId('toolbox-confirm-confirm');
    expect(confirm).toHaveTextContent(button);
    expect(confirm).not.toHaveTextContent(notSaid);
    // The confirmation says the hint once, with its stop, and not the program's plan line beside it.
    const dialog = screen.getByRole('dialog');
    expect(dialog.textContent!.split(hintSaid[language])).toHaveLength(2);
    expect(dialog).toHaveTextContent('open');
    fireEvent.click(confirm);
    // The hint is said once: the card's line names the page, and no output repeats it.
    const card = await screen.findByTestId('toolbox-result');
    expect(card.textContent).toContain(said);
    expect(card.textContent!.split(hintSaid[language])).toHaveLength(2);
    expect(screen.queryByTestId('toolbox-result-output')).toBeNull();
    if (language === 'en') expect(card.textContent).not.toMatch(/[\u4e00-\u9fff]/);
    // Nothing was installed: the badge says the page was opened, not "Install", and not as a success.
    const shownBadge = screen.getByTestId('toolbox-result-badge');
    expect(shownBadge.textContent).toBe(badge);
    expect(shownBadge.className).not.toContain('vp-badge-success');
  });
});

describe('the plan line a confirmation shows', () => {
  it.each([
    ['the program\'s download hint for an install that opens the page', '打开 Claude 官方下载页；完成安装后返回VarnelAI刷新检测', 'install', 'claude-desktop', null],
    ['the same hint for an update', '打开 Codex 下载页；完成安装后返回VarnelAI刷新检测', 'update', 'codex-desktop', null],
    ['another line of a download action', 'open https://claude.example/download', 'install', 'claude-desktop', 'open https://claude.example/download'],
    ['a command line install', 'npm install -g @openai/codex', 'install', 'codex', 'npm install -g @openai/codex'],
    ['an uninstall of a desktop client', '打开 Claude 官方下载页；完成安装后返回VarnelAI刷新检测', 'uninstall', 'claude-desktop', '打开 Claude 官方下载页；完成安装后返回VarnelAI刷新检测'],
    ['an empty plan', '', 'install', 'codex', null],
  ] as const)('%s', (_, command, action, toolId, shown) => {
    expect(planLineShown(command, action, toolId)).toBe(shown);
  });
});
