import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { appStore } from '../../src/store/appStore';
import { browserHandOffStore } from '../../src/store/browserHandOff';
import { I18nProvider } from '../../src/i18n';
import { RechargeView } from '../../src/views/recharge/RechargeView';
import { installBridge, removeBridge, type Answer } from '../support/bridgeStub';

const initial = appStore.getState();
const user = { id: 7, email: 'ada@example.test', username: 'ada', balance: 128.5, status: 'active' };
const shopLink = 'https://shop.example.test/topup?user_id=7&token=t0k&theme=light&lang=en&ui_mode=embedded';

beforeEach(() => {
  appStore.setState(initial, true);
  appStore.getState().setSession({ user });
  browserHandOffStore.getState().dismiss();
});
afterEach(() => removeBridge());

const ok = (body: unknown) => ({ status: 200, body });
const refused = (message: string) => ({ status: 400, body: { code: 'network_error', message, retryable: true } });

function renderRecharge(answers: Record<string, Answer>, language: 'en' | 'zh-CN' | 'zh-TW' = 'en') {
  const bridge = installBridge({ get_embedded_purchase_url: ok(shopLink), open_online_shop: ok(shopLink), ...answers });
  render(
    <I18nProvider initialLanguage={language}>
      <RechargeView />
    </I18nProvider>,
  );
  return bridge;
}

const typeCode = (code: string) => fireEvent.change(screen.getByTestId('redeem-code'), { target: { value: code } });
const toasts = () => appStore.getState().toasts.map((toast) => [toast.kind, toast.message]);
const balanceBadge = () => screen.getByTestId('recharge-balance');

describe('RechargeView redeem form', () => {
  // The sidebar, the account page and the overview write the balance the same way.
  it.each(['en', 'zh-CN', 'zh-TW'] as const)('shows the balance as dollars in %s', (language) => {
    renderRecharge({}, language);
    expect(balanceBadge()).toHaveTextContent(/^\$128\.50$/);
  });

  // The card says what the code gave, with the relay's words when it sent some: never that the
  // balance moved for a code that gave no credit. No toast says it again over the page.
  it.each([
    [
      'a balance credit with the new balance',
      { message: 'ok', type: 'balance', value: 10, newBalance: 138.4, newConcurrency: null },
      'Credited $10.00 · Balance now $138.40',
      '$138.40',
      0,
      'ok',
    ],
    [
      'a balance credit the relay did not word',
      { message: '', type: 'balance', value: 10, newBalance: 138.4, newConcurrency: null },
      'Credited $10.00 · Balance now $138.40',
      '$138.40',
      0,
      null,
    ],
    [
      'a concurrency credit',
      { message: 'ok', type: 'concurrency', value: 2, newBalance: null, newConcurrency: 5 },
      'Concurrency: 2 · Concurrency now 5',
      '$140.00',
      1,
      'ok',
    ],
    [
      'a concurrency credit the relay did not word',
      { message: '  ', type: 'concurrency', value: 2, newBalance: null, newConcurrency: 5 },
      'Concurrency: 2 · Concurrency now 5',
      '$140.00',
      1,
      null,
    ],
    [
      'a subscription without balance',
      { message: '', type: 'subscription', value: 30, newBalance: null, newConcurrency: null },
      'Subscription: 30 days',
      '$140.00',
      1,
      null,
    ],
    ['an unknown type, shown as a balance credit', { message: 'x', type: 'gift', value: 1 }, 'Credited $1.00', '$140.00', 1, 'x'],
  ])('redeems %s', async (_name, answer, details, badge, refreshes, relayWords) => {
    const { calls } = renderRecharge({
      redeem_code: ok(answer),
      refresh_session_user: ok({ ...user, balance: 140 }),
    });
    expect(balanceBadge()).toHaveTextContent('$128.50');
    typeCode('  CRV-20  ');
    fireEvent.click(screen.getByTestId('redeem-submit'));

    expect(await screen.findByTestId('redeem-result-details')).toHaveTextContent(details);
    expect(calls.find((call) => call.command === 'redeem_code')?.args).toEqual({ code: 'CRV-20' });
    await waitFor(() => expect(balanceBadge()).toHaveTextContent(badge));
    expect(calls.filter((call) => call.command === 'refresh_session_user')).toHaveLength(refreshes);
    expect(screen.getByTestId('redeem-code')).toHaveValue('');
    const result = screen.getByTestId('redeem-result');
    expect(result.textContent).toBe(`Redeemed${relayWords ?? ''}${details}`);
    expect(toasts()).toEqual([]);
  });

  it('keeps the code and shows the failure when the relay refuses it', async () => {
    renderRecharge({ redeem_code: refused('Invalid or already used redeem code') });
    typeCode('WRONG-1');
    fireEvent.submit(screen.getByTestId('redeem-code'));
    // The relay's text as it came, once, under the field: no command name, no toast repeating it.
    expect(await screen.findByTestId('redeem-error')).toHaveTextContent(/^Invalid or already used redeem code$/);
    expect(screen.getByTestId('redeem-code')).toHaveValue('WRONG-1');
    expect(screen.queryByTestId('redeem-result')).toBeNull();
    expect(toasts()).toEqual([]);
  });

  // A Chinese page says the relay's known refusal in its words, and leaves out free text it cannot
  // translate: the line of what the code gave says it.
  it.each([
    ['zh-CN', '兑换码无效或已被使用', '兑换成功已到账 $20.00 · 当前余额 $148.50'],
    ['zh-TW', '兌換碼無效或已被使用', '兌換成功已入帳 $20.00 · 目前餘額 $148.50'],
  ] as const)('in %s says the relay refusal and the redeem in its own words', async (language, refusal, redeemed) => {
    let spent = false;
    renderRecharge(
      {
        redeem_code: () => {
          if (spent) return refused('Invalid or already used redeem code');
          spent = true;
          return ok({ message: '20 credits added', type: 'balance', value: 20, newBalance: 148.5, newConcurrency: null });
        },
      },
      language,
    );
    typeCode('CRV-20-CREDIT');
    fireEvent.submit(screen.getByTestId('redeem-code'));
    await waitFor(() => expect(screen.getByTestId('redeem-result').textContent).toBe(redeemed));
    typeCode('CRV-20-CREDIT');
    fireEvent.submit(screen.getByTestId('redeem-code'));
    expect(await screen.findByTestId('redeem-error')).toHaveTextContent(new RegExp(`^${refusal}$`));
    expect(toasts()).toEqual([]);
  });

  it('sends nothing for a code of blanks: the button stays disabled and Enter does nothing', async () => {
    const { calls } = renderRecharge({});
    typeCode(' \u3000 ');
    expect(screen.getByTestId('redeem-submit')).toBeDisabled();
    fireEvent.submit(screen.getByTestId('redeem-code'));
    await act(async () => {});
    expect(calls.filter((call) => call.command === 'redeem_code')).toHaveLength(0);
  });
});

describe('RechargeView shop', () => {
  it('opens the shop over its placeholder with the theme and language, and hides it when left', async () => {
    const { calls } = renderRecharge({});
    await waitFor(() => expect(calls.some((call) => call.command === 'open_online_shop')).toBe(true));
    const open = calls.find((call) => call.command === 'open_online_shop');
    expect(open?.args).toMatchObject({ theme: 'light', language: 'en' });
    expect(Object.keys(open?.args.bounds as object).sort()).toEqual(['height', 'width', 'x', 'y']);
    await waitFor(() => expect(screen.queryByTestId('shop-status')).toBeNull());

    // A theme change leaves the shop (hidden) and opens it again with the new theme.
    act(() => appStore.getState().setTheme('dark'));
    await waitFor(() =>
      expect(calls.filter((call) => call.command === 'open_online_shop').map((call) => call.args.theme)).toEqual([
        'light',
        'dark',
      ]),
    );
    const commands = calls.map((call) => call.command);
    expect(commands.lastIndexOf('hide_online_shop')).toBeLessThan(commands.lastIndexOf('open_online_shop'));
    expect(commands.indexOf('hide_online_shop')).toBeGreaterThan(-1);
  });

  it('shows the failure with a retry when the shop cannot be opened', async () => {
    renderRecharge({ open_online_shop: refused('主窗口不可用，无法打开充值小铺。') });
    await waitFor(() =>
      expect(screen.getByTestId('shop-status')).toHaveTextContent(
        'The purchase shop could not be loaded. Use the browser fallback above.',
      ),
    );
    expect(screen.getByRole('button', { name: 'Try again' })).toBeInTheDocument();
    expect(screen.getByTestId('shop-status')).not.toHaveTextContent('主窗口');
  });

  it('tries the shop again in place: the typed code stays and the page is not loaded again', async () => {
    let attempts = 0;
    const { calls } = renderRecharge({
      open_online_shop: () => (++attempts === 1 ? refused('主窗口不可用，无法打开充值小铺。') : ok(shopLink)),
    });
    await screen.findByRole('button', { name: 'Try again' });
    typeCode('CRV-TYPED');
    fireEvent.click(screen.getByRole('button', { name: 'Try again' }));
    await waitFor(() => expect(screen.queryByTestId('shop-status')).toBeNull());
    expect(calls.filter((call) => call.command === 'open_online_shop')).toHaveLength(2);
    expect(screen.getByTestId('redeem-code')).toHaveValue('CRV-TYPED');
  });
});

describe('RechargeView shop link', () => {
  it.each([
    ['a working clipboard', true, [['success', 'Shop link copied.']]],
    ['no clipboard', false, [['error', 'Could not copy the shop link; open it in the browser instead.']]],
  ])('copies the link with the account binding: %s', async (_name, available, expected) => {
    const writeText = vi.fn(async (_text: string) => {});
    Object.defineProperty(window.navigator, 'clipboard', { value: available ? { writeText } : undefined, configurable: true });
    renderRecharge({});
    await waitFor(() => expect(toasts()).toEqual([]));
    await act(async () => {});
    fireEvent.click(screen.getByRole('button', { name: 'Copy shop link' }));
    await waitFor(() => expect(toasts()).toEqual(expected));
    if (available) expect(writeText).toHaveBeenCalledWith(shopLink);
  });

  // A window of the web view would go to the same opener that just failed, so none is tried.
  it('opens the link in the browser; when the opener fails, offers the link instead of a window of its own', async () => {
    const opened = vi.fn(() => null);
    vi.stubGlobal('open', opened);
    const failure = { code: 'toolOperationFailed', message: 'xdg-open failed with exit code 3', retryable: false, stage: 'open_browser' };
    const { calls } = renderRecharge({ open_url: { status: 400, body: failure } });
    await waitFor(() => expect(calls.some((call) => call.command === 'get_embedded_purchase_url')).toBe(true));
    await act(async () => {});
    fireEvent.click(screen.getByTestId('shop-open-browser'));
    await waitFor(() => expect(browserHandOffStore.getState().failedAddress).toBe(shopLink));
    expect(calls.find((call) => call.command === 'open_url')?.args).toEqual({ url: shopLink });
    expect(opened).not.toHaveBeenCalled();
  });
});
