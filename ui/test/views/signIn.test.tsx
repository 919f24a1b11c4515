import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { appStore } from '../../src/store/appStore';
import { browserHandOffStore } from '../../src/store/browserHandOff';
import { isDesktopAuthUnavailable } from '../../src/hooks/auth/pairingPhases';
import { I18nProvider } from '../../src/i18n';
import { SignInView } from '../../src/views/signin/SignInView';
import { endpointsStore } from '../../src/store/endpointsStore';
import { copyEndpoints, defaultEndpoints } from '../../src/endpoints/rules';
import { installBridge, removeBridge, type Answer } from '../support/bridgeStub';

const initial = appStore.getState();
const user = { id: 7, email: 'u@x.example', username: 'u', balance: 3, status: 'active' };
const session = { accessToken: 'a', refreshToken: 'r', tokenType: 'Bearer', expiresAt: '2030-01-01T00:00:00Z', user };
const start = { flowId: 'f1', userCode: 'ABCD-EFGH', verificationUrl: ' https://corvane.example/desktop-auth?code=ABCD-EFGH ', expiresIn: 600, pollInterval: 2 };

beforeEach(() => {
  appStore.setState(initial, true);
  appStore.getState().setSession(null);
  browserHandOffStore.getState().dismiss();
  vi.useFakeTimers({ shouldAdvanceTime: true });
});
afterEach(() => {
  removeBridge();
  vi.useRealTimers();
});

const renderSignIn = () =>
  render(
    <I18nProvider initialLanguage="en">
      <SignInView />
    </I18nProvider>,
  );

/** Answers poll_desktop_login from a script, one entry per poll; the last one repeats. */
function scriptedPolls(script: Answer[]) {
  let index = 0;
  return (args: Record<string, unknown>) => {
    const entry = script[Math.min(index++, script.length - 1)];
    return typeof entry === 'function' ? entry(args) : entry;
  };
}

const ok = (body: unknown) => ({ status: 200, body });
const status = () => screen.getByTestId('pairing-status');
const elapse = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));

describe('the sign-in card\'s site', () => {
  afterEach(() => endpointsStore.setState({ endpoints: copyEndpoints(defaultEndpoints) }));

  it('names the site of the program\'s own addresses, which the browser sign-in opens', async () => {
    installBridge({ get_endpoints: ok({ site_base: 'https://relay.test.example', environment: { site_base: 'DROSSMERE_SITE_BASE' } }) });
    renderSignIn();
    await act(async () => void (await endpointsStore.getState().load()));
    expect(screen.getByTestId('signin-site')).toHaveTextContent('https://relay.test.example');
  });
});

describe('browser pairing', () => {
  it('shows the code, opens the address and follows the relay through every waiting phase to sign-in', async () => {
    const bridge = installBridge({
      start_desktop_login: ok(start),
      poll_desktop_login: scriptedPolls([
        ok({ status: 'slow_down', pollInterval: 10, retryable: true }),
        ok({ status: 'network_error', message: 'connection reset', retryable: true }),
        ok({ status: 'credential_error', message: 'keyring locked', retryable: true }),
        ok({ status: 'pending', retryable: true }),
        ok({ status: 'authenticated', session, retryable: false }),
      ]),
      refresh_session_user: ok({ user: { ...user, balance: 4 } }),
    });
    const polls = () => bridge.calls.filter((call) => call.command === 'poll_desktop_login').length;
    renderSignIn();
    fireEvent.click(screen.getByTestId('pairing-start'));

    expect(await screen.findByTestId('pairing-code')).toHaveTextContent('ABCD-EFGH');
    expect(screen.getByLabelText('Pairing code: ABCD-EFGH')).toBeInTheDocument();
    const opened = bridge.calls.find((call) => call.command === 'open_url');
    expect(opened?.args).toEqual({ url: 'https://corvane.example/desktop-auth?code=ABCD-EFGH' });
    expect(status()).toHaveAttribute('data-phase', 'waiting');

    // The clock also moves with real time here, so each bound keeps a margin.
    await elapse(1500);
    expect(polls()).toBe(0);
    await elapse(500);
    await waitFor(() => expect(status()).toHaveAttribute('data-phase', 'slow_down'));
    expect(status()).toHaveTextContent('The server requested a slower check.');

    await elapse(9_000);
    expect(polls()).toBe(1);
    await elapse(1_000);
    await waitFor(() => expect(status()).toHaveAttribute('data-phase', 'network_error'));
    expect(status()).toHaveTextContent('Connection interrupted. Retrying automatically.');
    expect(screen.getByTestId('pairing-message')).toHaveTextContent('connection reset');
    expect(screen.getByTestId('pairing-cancel')).toBeInTheDocument();

    await elapse(10_000);
    await waitFor(() => expect(status()).toHaveAttribute('data-phase', 'credential_error'));
    await elapse(10_000);
    await waitFor(() => expect(status()).toHaveAttribute('data-phase', 'waiting'));
    expect(screen.queryByTestId('pairing-message')).toBeNull();
    await elapse(10_000);

    await waitFor(() => expect(appStore.getState().session?.user.balance).toBe(4));
    expect(appStore.getState().session).toEqual({ expiresAt: session.expiresAt, user: { ...user, balance: 4 } });
    expect(appStore.getState().toasts.map((toast) => toast.message)).toEqual(['Signed in. The session is saved.']);
  });

  it.each([
    ['expires', { status: 'DESKTOP_FLOW_EXPIRED', message: 'desktop login flow expired', retryable: false }, 'expired', 'Browser authorization expired. Start again.'],
    ['is cancelled on the relay', { status: 'DESKTOP_FLOW_CANCELLED', retryable: false }, 'cancelled', 'Authorization cancelled.'],
    ['fails', { status: 'failed', message: 'denied', retryable: false }, 'failed', 'Browser authorization could not be completed.'],
    ['finds no service', { status: 'unavailable', message: '桌面授权服务尚未启用', retryable: false }, 'unavailable', 'Desktop authorization is not enabled'],
  ])('a pairing that %s stops polling and offers to start again', async (_name, answer, phase, label) => {
    const bridge = installBridge({ start_desktop_login: ok({ ...start, pollInterval: 1 }), poll_desktop_login: ok(answer) });
    renderSignIn();
    fireEvent.click(screen.getByTestId('pairing-start'));
    await screen.findByTestId('pairing-code');
    await elapse(1000);
    await waitFor(() => expect(status()).toHaveAttribute('data-phase', phase));
    expect(status()).toHaveTextContent(label);
    expect(screen.getByTestId('pairing-restart')).toHaveTextContent('Start again');
    expect(screen.getByTestId('pairing-code')).toHaveTextContent('ABCD-EFGH');
    await elapse(10_000);
    expect(bridge.calls.filter((call) => call.command === 'poll_desktop_login')).toHaveLength(1);
  });

  // The relay's code for a refusal arrives as the status, or as the reason of an answer the program reports as failed.
  it.each([
    ['as the status', { status: 'DESKTOP_FLOW_DENIED', retryable: false }],
    ['as the reason of a failure', { status: 'failed', message: 'DESKTOP_FLOW_DENIED', retryable: false }],
  ])('a pairing refused in the browser says so in words, the code %s', async (_name, answer) => {
    installBridge({ start_desktop_login: ok({ ...start, pollInterval: 1 }), poll_desktop_login: ok(answer) });
    renderSignIn();
    fireEvent.click(screen.getByTestId('pairing-start'));
    await screen.findByTestId('pairing-code');
    await elapse(1000);
    await waitFor(() => expect(status()).toHaveAttribute('data-phase', 'denied'));
    expect(status()).toHaveTextContent('The sign-in was declined in the browser. Start again to sign in.');
    expect(screen.queryByTestId('pairing-message')).toBeNull();
    expect(document.body.textContent).not.toContain('DESKTOP_FLOW_DENIED');
    expect(screen.getByTestId('pairing-restart')).toHaveTextContent('Start again');
  });

  it.each([
    ['no reason', 'failed', null],
    ['a reason', 'the relay lost the flow', 'the relay lost the flow'],
  ])('a failed pairing with %s shows its label and only a reason the relay gave', async (_name, message, shown) => {
    installBridge({ start_desktop_login: ok({ ...start, pollInterval: 1 }), poll_desktop_login: ok({ status: 'failed', message, retryable: false }) });
    renderSignIn();
    fireEvent.click(screen.getByTestId('pairing-start'));
    await screen.findByTestId('pairing-code');
    await elapse(1000);
    await waitFor(() => expect(status()).toHaveAttribute('data-phase', 'failed'));
    if (shown === null) expect(screen.queryByTestId('pairing-message')).toBeNull();
    else expect(screen.getByTestId('pairing-message')).toHaveTextContent(shown);
  });

  it('a start refused with HTTP 404 reads as unavailable, shows the failure once, without the command, and offers to start again', async () => {
    installBridge({ start_desktop_login: { status: 400, body: { code: 'network_error', message: 'HTTP 404 (target: https://corvane.example)' } } });
    renderSignIn();
    fireEvent.click(screen.getByTestId('pairing-start'));
    await waitFor(() => expect(status()).toHaveAttribute('data-phase', 'unavailable'));
    const text = 'HTTP 404 (target: https://corvane.example)';
    expect(screen.getByTestId('pairing-message')).toHaveTextContent(text);
    expect(screen.getAllByText(text, { exact: false })).toHaveLength(1);
    expect(screen.queryByText('start_desktop_login', { exact: false })).toBeNull();
    expect(screen.getByTestId('pairing-start')).toHaveTextContent('Start again');
    expect(screen.queryByTestId('pairing-code')).toBeNull();
  });

  it('a cancel while a poll runs drops its answer and tells the back end', async () => {
    let answerPoll: (() => void) | null = null;
    const bridge = installBridge({
      start_desktop_login: ok({ ...start, pollInterval: 1 }),
      poll_desktop_login: ok({ status: 'authenticated', session }),
      cancel_desktop_login: ok(true),
    });
    const realFetch = globalThis.fetch;
    vi.stubGlobal('fetch', async (input: RequestInfo | URL, init?: RequestInit) => {
      if (String(input).endsWith('/poll_desktop_login')) await new Promise<void>((resolve) => (answerPoll = resolve));
      return realFetch(input, init);
    });
    renderSignIn();
    fireEvent.click(screen.getByTestId('pairing-start'));
    await screen.findByTestId('pairing-code');
    await elapse(1000);
    await waitFor(() => expect(answerPoll).not.toBeNull());
    fireEvent.click(screen.getByTestId('pairing-cancel'));
    await act(async () => answerPoll!());
    await elapse(5000);
    expect(status()).toHaveAttribute('data-phase', 'cancelled');
    expect(appStore.getState().session).toBeNull();
    expect(screen.getByTestId('pairing-restart')).toBeInTheDocument();
    expect(bridge.calls.map((call) => call.command)).toContain('cancel_desktop_login');
  });

  it('when no browser opens, says so and still shows the code and polls', async () => {
    const bridge = installBridge({
      start_desktop_login: ok({ ...start, pollInterval: 0 }),
      open_url: { status: 400, body: 'Not allowed to open url x' },
      poll_desktop_login: ok({ status: 'pending', pollInterval: 0, retryable: true }),
    });
    vi.spyOn(window, 'open').mockReturnValue(null);
    renderSignIn();
    fireEvent.click(screen.getByTestId('pairing-start'));
    await screen.findByTestId('pairing-code');
    // The opener's own words are not the message; the address is offered to copy.
    const message = 'VarnelAI could not hand this address to your browser. Copy it and open it in a browser yourself.';
    await waitFor(() => expect(screen.getByTestId('pairing-message')).toHaveTextContent(message));
    expect(screen.getByTestId('pairing-message')).not.toHaveTextContent('Not allowed');
    expect(browserHandOffStore.getState().failedAddress).not.toBeNull();
    expect(appStore.getState().toasts).toEqual([]);
    await elapse(1000);
    await waitFor(() => expect(bridge.calls.filter((call) => call.command === 'poll_desktop_login')).toHaveLength(1));
  });
});

describe('password sign-in', () => {
  const typeForm = (fields: { email?: string; password?: string; totp?: string }) => {
    if (fields.email !== undefined) fireEvent.change(screen.getByTestId('signin-email'), { target: { value: fields.email } });
    if (fields.password !== undefined) fireEvent.change(screen.getByTestId('signin-password'), { target: { value: fields.password } });
    if (fields.totp !== undefined) fireEvent.change(screen.getByTestId('signin-totp'), { target: { value: fields.totp } });
  };
  const openPasswordTab = () => {
    renderSignIn();
    fireEvent.click(screen.getByTestId('signin-tab-password'));
  };

  it.each([
    ['an address without a dot after the at sign', { email: 'a@b', password: 'secret1' }, 'Enter a valid e-mail address.'],
    ['a password of five characters once trimmed', { email: 'a@b.example', password: '  12345  ' }, 'The password must have at least 6 characters.'],
    ['a code of five digits', { email: 'a@b.example', password: 'secret1', totp: '12345' }, 'Enter the 6-digit verification code.'],
  ])('refuses %s before any command', async (_name, fields, message) => {
    const bridge = installBridge();
    openPasswordTab();
    typeForm(fields);
    fireEvent.click(screen.getByTestId('signin-submit'));
    expect(await screen.findByTestId('signin-form-message')).toHaveTextContent(message);
    expect(bridge.calls).toEqual([]);
  });

  it('keeps only digits in the code field, at most six', () => {
    installBridge();
    openPasswordTab();
    typeForm({ totp: '12a 34-5678' });
    expect(screen.getByTestId('signin-totp')).toHaveValue('123456');
  });

  it('asks for the second factor, then sends only the code; a wrong code is shown and the step stays', async () => {
    let codeAttempts = 0;
    const bridge = installBridge({
      password_login: ok({ authenticated: false, requires2fa: true, tempToken: ' tmp-1 ', userEmailMasked: 'u***@x.example' }),
      password_login_2fa: () =>
        ++codeAttempts === 1
          ? { status: 400, body: { code: 'session_error', message: '请输入有效的 6 位验证码。', retryable: false } }
          : ok(session),
    });
    openPasswordTab();
    typeForm({ email: ' u@x.example ', password: ' secret1 ' });
    fireEvent.click(screen.getByTestId('signin-submit'));

    expect(await screen.findByTestId('signin-form-message')).toHaveTextContent('This account needs a 6-digit code.');
    expect(screen.getByTestId('signin-form-message')).toHaveAttribute('data-kind', 'request');
    expect(screen.getByTestId('signin-form-message')).not.toHaveClass('vp-alert-danger');
    expect(screen.getByTestId('signin-account-line')).toHaveTextContent('Verifying account: u***@x.example');
    expect(screen.queryByTestId('signin-email')).toBeNull();
    expect(screen.queryByTestId('signin-password')).toBeNull();
    expect(screen.queryByTestId('signin-error')).toBeNull();
    expect(bridge.calls.map((call) => [call.command, call.args])).toEqual([['password_login', { email: 'u@x.example', password: ' secret1 ' }]]);

    typeForm({ totp: '000000' });
    fireEvent.click(screen.getByTestId('signin-submit'));
    // The back end's fixed message, in the page's language, once, where the code was typed.
    await waitFor(() => expect(screen.getByTestId('signin-form-message')).toHaveTextContent(/^Enter a valid 6-digit code\.$/));
    expect(screen.getAllByText('Enter a valid 6-digit code.')).toHaveLength(1);
    expect(screen.getByTestId('signin-form-message')).toHaveClass('vp-alert-danger');
    expect(screen.getByTestId('signin-account-line')).toHaveTextContent('u***@x.example');

    typeForm({ totp: '123456' });
    fireEvent.click(screen.getByTestId('signin-submit'));
    await waitFor(() => expect(appStore.getState().session?.user.email).toBe('u@x.example'));
    expect(bridge.calls.slice(1).map((call) => [call.command, call.args])).toEqual([
      ['password_login_2fa', { tempToken: 'tmp-1', totpCode: '000000' }],
      ['password_login_2fa', { tempToken: 'tmp-1', totpCode: '123456' }],
    ]);
  });

  it('signs in with one press when the code is typed before the relay asks for it', async () => {
    const bridge = installBridge({
      password_login: ok({ authenticated: false, requires2fa: true, tempToken: 'tmp-2' }),
      password_login_2fa: ok(session),
    });
    openPasswordTab();
    typeForm({ email: 'u@x.example', password: 'secret1', totp: '654321' });
    fireEvent.click(screen.getByTestId('signin-submit'));
    await waitFor(() => expect(appStore.getState().session).not.toBeNull());
    expect(bridge.calls.map((call) => call.command)).toEqual(['password_login', 'password_login_2fa']);
  });

  it('goes back from the code to the e-mail and password; the next attempt starts from the password', async () => {
    const bridge = installBridge({
      password_login: (args) =>
        args.email === 'u@x.example'
          ? ok({ authenticated: false, requires2fa: true, tempToken: 'tmp-3', userEmailMasked: 'u***@x.example' })
          : ok({ authenticated: true, session }),
    });
    openPasswordTab();
    typeForm({ email: 'u@x.example', password: 'secret1' });
    fireEvent.click(screen.getByTestId('signin-submit'));
    await screen.findByTestId('signin-account-line');
    typeForm({ totp: '12' });

    fireEvent.click(screen.getByTestId('signin-change-account'));
    expect(screen.queryByTestId('signin-account-line')).toBeNull();
    expect(screen.queryByTestId('signin-form-message')).toBeNull();
    expect(screen.getByTestId('signin-email')).toHaveValue('u@x.example');
    expect(screen.getByTestId('signin-password')).toHaveValue('');
    expect(screen.getByTestId('signin-totp')).toHaveValue('');

    typeForm({ email: 'other@x.example', password: 'secret2' });
    fireEvent.click(screen.getByTestId('signin-submit'));
    await waitFor(() => expect(appStore.getState().session).not.toBeNull());
    // The dropped code step sends nothing: the second attempt is a password sign-in of its own.
    expect(bridge.calls.map((call) => [call.command, call.args.email])).toEqual([
      ['password_login', 'u@x.example'],
      ['password_login', 'other@x.example'],
    ]);
  });

  it.each([
    ['en', 'VarnelAI is not running: this page got no answer from it.'],
    ['zh-CN', 'VarnelAI 没有在运行：此页面没有收到它的应答。'],
    ['zh-TW', 'VarnelAI 沒有在執行：此頁面沒有收到它的回應。'],
  ] as const)('with the program stopped, says that it is not running (%s)', async (language, said) => {
    installBridge();
    // What the browser's fetch does when nothing listens on the program's port any more.
    vi.stubGlobal('fetch', vi.fn(async () => Promise.reject(new TypeError('Failed to fetch'))));
    render(
      <I18nProvider initialLanguage={language}>
        <SignInView />
      </I18nProvider>,
    );
    fireEvent.click(screen.getByTestId('pairing-start'));
    await waitFor(() => expect(screen.getByTestId('pairing-message')).toHaveTextContent(said));
    expect(screen.getByTestId('pairing-message')).not.toHaveTextContent('Failed to fetch');

    fireEvent.click(screen.getByTestId('signin-tab-password'));
    typeForm({ email: 'u@x.example', password: 'secret1' });
    fireEvent.click(screen.getByTestId('signin-submit'));
    await waitFor(() => expect(screen.getByTestId('signin-form-message')).toHaveTextContent(said));
  });

  it.each([
    ['no token for the second factor', { requires2fa: true, tempToken: '  ' }, 'The sign-in service returned no two-factor token.'],
    ['no session', { authenticated: true }, 'The sign-in answer holds no session.'],
  ])('refuses an answer with %s', async (_name, answer, message) => {
    installBridge({ password_login: ok(answer) });
    openPasswordTab();
    typeForm({ email: 'u@x.example', password: 'secret1' });
    fireEvent.click(screen.getByTestId('signin-submit'));
    expect(await screen.findByTestId('signin-form-message')).toHaveTextContent(message);
    expect(screen.getAllByText(message)).toHaveLength(1);
    expect(appStore.getState().session).toBeNull();
  });
});

describe('isDesktopAuthUnavailable', () => {
  it.each([
    ['start_desktop_login: HTTP 404', true],
    ['http405 (target: x)', true],
    ['HTTP 4045', false],
    ['desktop login service unavailable (target: x)', true],
    ['Desktop authorization is currently Not Found', true],
    ['desktop login flow ID is invalid', false],
  ])('%j → %s', (message, expected) => {
    expect(isDesktopAuthUnavailable(new Error(message))).toBe(expected);
  });
});
