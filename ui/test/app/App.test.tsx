import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { App, balanceRefreshIntervalMs } from '../../src/app/App';
import { appStore } from '../../src/store/appStore';
import { I18nProvider, useI18n } from '../../src/i18n';
import { followInTray } from '../../src/app/trayLanguage';
import { languageStorageKey } from '../../src/i18n/languages';
import { installBridge, removeBridge } from '../support/bridgeStub';

const initial = appStore.getState();

beforeEach(() => appStore.setState(initial, true));
afterEach(() => {
  removeBridge();
  vi.useRealTimers();
});

const sidebarBalance = () => document.querySelector('.vp-balance-row strong');

const renderApp = () =>
  render(
    <I18nProvider initialLanguage="en">
      <App />
    </I18nProvider>,
  );

describe('App in a plain browser', () => {
  it('signs in with the demonstration session and switches views from the sidebar', async () => {
    renderApp();
    expect(await screen.findByRole('heading', { name: 'Overview' })).toBeInTheDocument();
    expect(screen.getByText('demo@varnel.example', { selector: '.vp-account-email' })).toBeInTheDocument();
    expect(sidebarBalance()).toHaveTextContent('$128.40');
    expect(document.querySelector('.vp-window-buttons')).toBeNull();

    // The overview has its own "API keys" button; the sidebar's is the one under test.
    const sidebar = within(document.querySelector<HTMLElement>('.vp-sidebar')!);
    fireEvent.click(sidebar.getByRole('button', { name: 'API keys' }));
    expect(screen.getByRole('heading', { name: 'API keys' })).toBeInTheDocument();
    expect(sidebar.getByRole('button', { name: 'API keys' })).toHaveAttribute('aria-current', 'page');
  });

  it('keeps the studio view mounted, hidden, after its first visit, for the same user only', async () => {
    renderApp();
    await screen.findByRole('heading', { name: 'Overview' });
    fireEvent.click(screen.getByRole('button', { name: 'Online studio' }));
    const studio = screen.getByText('Open the online studio in the desktop client.');
    fireEvent.click(screen.getByRole('button', { name: 'Overview' }));
    expect(studio.isConnected).toBe(true);
    expect(studio.closest('.studio-route-shell')).toHaveAttribute('hidden');
    fireEvent.click(screen.getByRole('button', { name: 'Online studio' }));
    expect(screen.getByText('Open the online studio in the desktop client.')).toBe(studio);

    fireEvent.click(screen.getByRole('button', { name: 'Overview' }));
    const other = { user: { id: 2, email: 'other@varnel.example', username: 'Other', balance: 0, status: 'active' } };
    act(() => appStore.getState().setSession(other));
    await waitFor(() => expect(studio.isConnected).toBe(false));
    fireEvent.click(screen.getByRole('button', { name: 'Online studio' }));
    expect(screen.getByText('Open the online studio in the desktop client.')).not.toBe(studio);
  });
});

describe('App in a plain browser, left open', () => {
  it('runs no balance timer and no refresh on window focus', async () => {
    const refreshSessionUser = vi.fn(async () => ({ ok: true as const }));
    appStore.setState({ refreshSessionUser } as never);
    vi.useFakeTimers({ shouldAdvanceTime: true });
    renderApp();
    await screen.findByRole('heading', { name: 'Overview' });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(balanceRefreshIntervalMs * 2);
    });
    act(() => {
      window.dispatchEvent(new Event('focus'));
    });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1_000);
    });
    expect(refreshSessionUser).not.toHaveBeenCalled();
    expect(sidebarBalance()).toHaveTextContent('$128.40');
  });
});

describe('App inside the desktop program', () => {
  it('shows the sign-in page when no session is stored and asks once for the window', async () => {
    const { calls } = installBridge({ restore_session: { status: 200, body: null }, app_version: { status: 200, body: '2.1.35' } });
    renderApp();
    expect(await screen.findByText('Sign in to Corvane')).toBeInTheDocument();
    await waitFor(() => expect(calls.filter((call) => call.command === 'focus_main_window')).toHaveLength(1));
    expect(document.querySelector('.vp-window-buttons')).not.toBeNull();
  });

  it('refreshes the balance every minute and on focus while signed in, and stops after sign-out', async () => {
    const session = { user: { id: 7, email: 'u@x.example', username: '', balance: 1, status: 'active' } };
    let balance = 1;
    const { calls } = installBridge({
      restore_session: { status: 200, body: session },
      refresh_session_user: () => ({ status: 200, body: { user: { balance: ++balance } } }),
    });
    vi.useFakeTimers({ shouldAdvanceTime: true });
    renderApp();
    await waitFor(() => expect(sidebarBalance()).toHaveTextContent('$1.00'));
    const refreshes = () => calls.filter((call) => call.command === 'refresh_session_user').length;

    await act(async () => {
      await vi.advanceTimersByTimeAsync(balanceRefreshIntervalMs);
    });
    await waitFor(() => expect(refreshes()).toBe(1));
    await waitFor(() => expect(sidebarBalance()).toHaveTextContent('$2.00'));
    act(() => {
      window.dispatchEvent(new Event('focus'));
    });
    await waitFor(() => expect(refreshes()).toBe(2));

    await act(async () => {
      await appStore.getState().resetAfterLogout();
    });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(balanceRefreshIntervalMs * 2);
    });
    expect(refreshes()).toBe(2);
  });
});

describe('language provider', () => {
  function Switcher() {
    const { t, setLanguage, language } = useI18n();
    return (
      <div>
        <span>{t('settings')}</span>
        <span data-testid="language">{language}</span>
        <button type="button" onClick={() => setLanguage('zh-TW')}>tw</button>
        <button type="button" onClick={() => setLanguage('fr')}>fr</button>
      </div>
    );
  }

  it('tells the tray only on a change, stores the choice and marks the document', async () => {
    const { calls } = installBridge();
    render(
      <I18nProvider initialLanguage="en" onLanguageChosen={followInTray}>
        <Switcher />
      </I18nProvider>,
    );
    expect(document.documentElement.lang).toBe('en');
    expect(calls).toEqual([]);
    fireEvent.click(screen.getByText('fr'));
    expect(screen.getByTestId('language')).toHaveTextContent('en');
    fireEvent.click(screen.getByText('tw'));
    expect(screen.getByText('設定')).toBeInTheDocument();
    expect(document.documentElement.lang).toBe('zh-TW');
    expect(window.localStorage.getItem(languageStorageKey)).toBe('zh-TW');
    await waitFor(() => expect(calls).toEqual([{ command: 'set_tray_language', args: { language: 'zh-TW' }, token: 'test-token' }]));
  });

  it('gives English without a provider', () => {
    render(<Switcher />);
    expect(screen.getByText('Settings')).toBeInTheDocument();
  });
});
