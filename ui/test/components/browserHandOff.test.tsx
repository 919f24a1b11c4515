// A hand-off to the browser that fails: the page says so in its language and offers the address,
// never the opener's own output.
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { BrowserHandOffDialog } from '../../src/components/BrowserHandOffDialog';
import { appStore } from '../../src/store/appStore';
import { addressForDisplay, browserHandOffStore, handOffToBrowser } from '../../src/store/browserHandOff';
import { I18nProvider, type Language } from '../../src/i18n';
import { ToolboxView } from '../../src/views/toolbox/ToolboxView';
import { installBridge, removeBridge } from '../support/bridgeStub';

const initial = appStore.getState();
beforeEach(() => {
  appStore.setState(initial, true);
  browserHandOffStore.getState().dismiss();
});
afterEach(() => {
  removeBridge();
  vi.unstubAllGlobals();
});

const openerFailed = { status: 400, body: { code: 'toolOperationFailed', message: 'xdg-open failed with exit code 3', retryable: false, stage: 'open_browser' } };

const renderDialog = (language: Language) =>
  render(
    <I18nProvider initialLanguage={language}>
      <BrowserHandOffDialog />
    </I18nProvider>,
  );

describe('a failed browser hand-off', () => {
  it.each([
    ['en', 'The browser could not be opened', 'Copy address', 'Address copied.'],
    ['zh-CN', '无法打开浏览器', '复制地址', '地址已复制。'],
    ['zh-TW', '無法開啟瀏覽器', '複製網址', '網址已複製。'],
  ] as const)('in %s: the page says so, shows the address and copies it whole', async (language, title, copy, copied) => {
    const written = vi.fn(async () => {});
    vi.stubGlobal('navigator', { ...navigator, clipboard: { writeText: written } });
    const address = 'https://shop.example.test/topup?user_id=7&token=t0k&lang=en';
    installBridge({ open_url: openerFailed });
    renderDialog(language);

    await act(async () => {
      expect(await handOffToBrowser(address)).toBe(false);
    });
    const dialog = await screen.findByTestId('browser-handoff-dialog');
    expect(dialog).toHaveTextContent(title);
    expect(dialog).not.toHaveTextContent('xdg-open');
    // The live token stays off the screen; the copy is the whole address.
    expect(screen.getByTestId('browser-handoff-address')).toHaveTextContent('https://shop.example.test/topup?user_id=7&token=•••&lang=en');
    fireEvent.click(screen.getByRole('button', { name: copy }));
    await waitFor(() => expect(screen.getByTestId('browser-handoff-copy-state')).toHaveTextContent(copied));
    expect(written).toHaveBeenCalledWith(address);
  });

  it('a link of an embedded page that the program could not open is offered the same way', async () => {
    const bridge = installBridge();
    renderDialog('zh-TW');
    await waitFor(() => expect(bridge.stream()).toBeDefined());
    act(() => bridge.stream().emit('browser://open-failed', { url: 'https://corvane.example/help' }));
    const dialog = await screen.findByTestId('browser-handoff-dialog');
    expect(dialog).toHaveTextContent('無法開啟瀏覽器');
    expect(screen.getByTestId('browser-handoff-address')).toHaveTextContent('https://corvane.example/help');
  });

  it('an address the opener took shows nothing', async () => {
    installBridge({ open_url: { status: 200, body: null } });
    renderDialog('en');
    await act(async () => {
      expect(await handOffToBrowser('https://corvane.example/')).toBe(true);
    });
    expect(screen.queryByTestId('browser-handoff-dialog')).toBeNull();
  });

  it('hides only credentials in the shown address', () => {
    expect(addressForDisplay('https://corvane.example/a?x=1')).toBe('https://corvane.example/a?x=1');
    expect(addressForDisplay('https://corvane.example/a?access_token=abc&x=1')).toBe('https://corvane.example/a?access_token=•••&x=1');
    expect(addressForDisplay('not an address')).toBe('not an address');
  });

  it("the toolbox's install that cannot open the download page offers the page's address, not the opener's output", async () => {
    const codex = { id: 'codex-desktop', name: 'ChatGPT Desktop', installed: false, configured: false, canImport: true };
    const plan = {
      toolId: 'codex-desktop',
      toolName: 'ChatGPT Desktop',
      action: 'install',
      canExecute: true,
      commandPreview: 'xdg-open https://chatgpt.com/download',
      externalUrl: 'https://chatgpt.com/download',
      warnings: [],
    };
    installBridge({
      detect_clients: { status: 200, body: { clients: [codex] } },
      detect_desktop_version: { status: 200, body: [] },
      plan_tool_action: { status: 200, body: plan },
      run_tool_action: openerFailed,
    });
    render(
      <I18nProvider initialLanguage="zh-CN">
        <ToolboxView />
        <BrowserHandOffDialog />
      </I18nProvider>,
    );
    fireEvent.click(await screen.findByTestId('toolbox-install-codex-desktop'));
    fireEvent.click(await screen.findByTestId('toolbox-confirm-confirm'));
    const dialog = await screen.findByTestId('browser-handoff-dialog');
    expect(dialog).toHaveTextContent('无法打开浏览器');
    expect(screen.getByTestId('browser-handoff-address')).toHaveTextContent('https://chatgpt.com/download');
    expect(document.body).not.toHaveTextContent('exit code');
    expect(appStore.getState().toasts.map((toast) => toast.message).join(' ')).not.toContain('xdg-open');
  });
});
