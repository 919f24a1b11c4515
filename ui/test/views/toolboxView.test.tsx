// The toolbox's planned actions against the stand-in bridge: what the user is told when a plan is refused or fails.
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
    fireEvent.click(confirm);
    const output = await screen.findByTestId('toolbox-result-output');
    expect(output.textContent).toContain(said);
    if (language === 'en') expect(output.textContent).not.toMatch(/[\u4e00-\u9fff]/);
    // Nothing was installed: the badge says the page was opened, not "Install", and not as a success.
    const shownBadge = screen.getByTestId('toolbox-result-badge');
    expect(shownBadge.textContent).toBe(badge);
    expect(shownBadge.className).not.toContain('vp-badge-success');
  });
});
