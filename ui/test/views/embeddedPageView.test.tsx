import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import type { ReactElement } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { appStore } from '../../src/store/appStore';
import { endpointsStore } from '../../src/store/endpointsStore';
import { I18nProvider } from '../../src/i18n';
import { childViewLayoutIntervalMs, trackChildView } from '../../src/views/embedded/childViewBounds';
import { StudioView, UsageView } from '../../src/views/studio/EmbeddedPageView';
import { installBridge, removeBridge, type Answer } from '../support/bridgeStub';
import { resetBridgeForTests } from '../../src/api/bridge';

const initial = appStore.getState();
const initialEndpoints = endpointsStore.getState();
const user = { id: 7, email: 'ada@example.test', username: 'ada', balance: 1, status: 'active' };
const eventLoopGone =
  '页面视图无法创建：客户端后台事件循环已结束（常见于覆盖安装后旧进程未完全退出）。请点击「重启客户端」后重试。';

beforeEach(() => {
  appStore.setState(initial, true);
  endpointsStore.setState(initialEndpoints, true);
  appStore.getState().setSession({ user });
});
afterEach(() => {
  removeBridge();
  vi.useRealTimers();
});

const ok = (body: unknown) => ({ status: 200, body });
const refused = (message: string) => ({ status: 400, body: { code: 'toolOperationFailed', message, retryable: false } });
const named = (calls: { command: string }[], command: string) => calls.filter((call) => call.command === command);

function renderView(View: () => ReactElement, answers: Record<string, Answer>) {
  const bridge = installBridge(answers);
  render(
    <I18nProvider initialLanguage="en">
      <View />
    </I18nProvider>,
  );
  return bridge;
}

describe('StudioView and UsageView in the desktop program', () => {
  it('opens on its route, hides when another route is shown and opens again on return', async () => {
    appStore.getState().setRoute('studio');
    const { calls } = renderView(StudioView, { open_online_studio: ok('https://site.example.test/studio') });
    await waitFor(() => expect(screen.queryByTestId('studio-status')).toBeNull());
    expect(named(calls, 'open_online_studio')).toHaveLength(1);

    act(() => appStore.getState().setRoute('keys'));
    await waitFor(() => expect(named(calls, 'hide_online_studio').length).toBeGreaterThan(0));
    act(() => appStore.getState().setRoute('studio'));
    await waitFor(() => expect(named(calls, 'open_online_studio')).toHaveLength(2));
    // Once loaded, the page's own loading text never comes back.
    expect(screen.queryByTestId('studio-status')).toBeNull();
  });

  // The back end's fixed messages arrive in Simplified Chinese and are shown in the page's language.
  it.each([
    [
      'an ended event loop offers a restart',
      eventLoopGone,
      'The page view could not be created: the client\'s background event loop has ended (common after installing over a running copy). Click “Restart client” and try again.',
      'Restart client',
      'restart_application',
    ],
    [
      'any other failure offers a retry',
      '主窗口不可用，无法打开页面。',
      'The main window is not available, so the page cannot open.',
      'Try again',
      'open_online_usage',
    ],
  ])('%s, and the page address for the browser', async (_name, wire, message, button, command) => {
    appStore.getState().setRoute('usage');
    endpointsStore.setState({ endpoints: { ...initialEndpoints.endpoints, siteBase: 'https://site.example.test///' } });
    const { calls } = renderView(UsageView, { open_online_usage: refused(wire), restart_application: ok(null) });
    const status = await screen.findByText(message);
    expect(status.textContent).toBe(message);
    expect(screen.getByTestId('usage-address')).toHaveTextContent(/^https:\/\/site\.example\.test\/usage$/);
    const before = named(calls, command).length;
    fireEvent.click(screen.getByRole('button', { name: button }));
    await waitFor(() => expect(named(calls, command)).toHaveLength(before + 1));
  });

  it('reloads the page on request and reports it', async () => {
    appStore.getState().setRoute('studio');
    renderView(StudioView, { open_online_studio: ok('x'), reload_online_studio: ok('x') });
    await waitFor(() => expect(screen.queryByTestId('studio-status')).toBeNull());
    fireEvent.click(screen.getByTestId('studio-refresh'));
    await waitFor(() =>
      expect(appStore.getState().toasts.map((toast) => toast.message)).toEqual(['Reloaded the latest web version']),
    );
  });
});

describe('StudioView in a plain browser', () => {
  it('shows the notice and the address, and offers no retry that could not help', () => {
    appStore.getState().setRoute('studio');
    render(<StudioView />);
    expect(screen.getByTestId('studio-status')).toHaveTextContent('Open the online studio in the desktop client.');
    expect(screen.queryByRole('button', { name: 'Try again' })).toBeNull();
    expect(screen.queryByTestId('studio-refresh')).toBeNull();
    expect(screen.getByTestId('studio-address')).toHaveTextContent(/\/studio$/);
  });
});

// The headless program's page in a browser: the program answers, but there is no window for a view.
describe('StudioView and UsageView in a browser tab of the program', () => {
  afterEach(() => window.sessionStorage.clear());

  it.each([
    ['studio', StudioView],
    ['usage', UsageView],
  ] as const)('%s: says why the page cannot show here, opens nothing and offers the browser only', async (route, View) => {
    appStore.getState().setRoute(route);
    const bridge = installBridge({ open_url: ok(null) });
    // Served to a browser, the page finds its token in the address, not injected by a window.
    delete window.__VARNEL_TOKEN__;
    window.sessionStorage.setItem('varnel-ipc-token', 'test-token');
    resetBridgeForTests();
    render(
      <I18nProvider initialLanguage="en">
        <View />
      </I18nProvider>,
    );
    const status = screen.getByTestId(`${route}-status`);
    expect(status).toHaveTextContent('shown only inside the VarnelAI window');
    expect(screen.queryByRole('button', { name: 'Try again' })).toBeNull();
    expect(screen.queryByTestId(`${route}-refresh`)).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Open in browser' }));
    await waitFor(() => expect(named(bridge.calls, 'open_url')).toHaveLength(1));
    expect(bridge.calls.map((call) => call.command)).toEqual(['open_url']);
  });
});

describe('child view bounds tracking', () => {
  it('re-sends the rectangle on resize and every 700 ms until left, then hides', () => {
    vi.useFakeTimers();
    const placeholder = document.createElement('div');
    const opened: unknown[] = [];
    const layout = vi.fn(async () => true);
    const hide = vi.fn(async () => true);
    const leave = trackChildView(placeholder, { open: (bounds) => opened.push(bounds), layout, hide });
    expect(opened).toEqual([{ x: 0, y: 0, width: 0, height: 0 }]);
    vi.advanceTimersByTime(childViewLayoutIntervalMs * 3);
    expect(layout).toHaveBeenCalledTimes(3);
    window.dispatchEvent(new Event('resize'));
    expect(layout).toHaveBeenCalledTimes(4);

    leave();
    expect(hide).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(childViewLayoutIntervalMs * 3);
    window.dispatchEvent(new Event('resize'));
    expect(layout).toHaveBeenCalledTimes(4);
  });

  it('opens nothing without a placeholder', () => {
    const open = vi.fn();
    trackChildView(null, { open, layout: async () => true, hide: async () => true })();
    expect(open).not.toHaveBeenCalled();
  });

});
