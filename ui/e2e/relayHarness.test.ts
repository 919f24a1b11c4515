// The harness the browser journeys run on: the real program, headless, against the scripted relay
// (tests/support/scenarios/standard.json), driven through the page's IPC routes.
import type { Browser } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchChromium } from './support/browser';
import { InvokeRejection, startDesktopFixture, type DesktopFixture } from './support/desktopFixture';
import { cannotRunHere, noPrivateHosts } from './support/skips';

interface Session {
  refreshToken: string;
  user: { id: number; email: string; balance: number };
}
interface KeySummary {
  id: number;
  name: string;
  maskedKey: string;
  key: string;
  groupName: string;
  usable: boolean;
}
interface PollReply {
  status: string;
  pollInterval?: number;
  session?: Session;
}

let fixture: DesktopFixture | null = null;
let skipped = '';
let browser: Browser | null = null;

beforeAll(async () => {
  const started = await startDesktopFixture();
  if ('skipped' in started) {
    skipped = started.skipped;
    return;
  }
  fixture = started.fixture;
});

afterAll(async () => {
  await browser?.close();
  await fixture?.stop();
});

async function rejection(promise: Promise<unknown>): Promise<InvokeRejection> {
  const error = await promise.then(
    () => null,
    (failure: unknown) => failure,
  );
  expect(error).toBeInstanceOf(InvokeRejection);
  return error as InvokeRejection;
}

async function signInAsAda(f: DesktopFixture): Promise<Session> {
  const reply = await f.invoke<{ authenticated: boolean; session: Session }>('password_login', {
    email: 'ada@example.test',
    password: 'correct-horse-7',
  });
  expect(reply.authenticated).toBe(true);
  return reply.session;
}

describe('the program against the scripted relay', () => {
  it('signs in with a password, and with the second factor after refusing a wrong code with the relay message', async (context) => {
    if (!fixture) return cannotRunHere(context, skipped);
    const f = fixture;
    const wrongPassword = await rejection(f.invoke('password_login', { email: 'ada@example.test', password: 'nope' }));
    expect(wrongPassword.value).toMatchObject({ message: '邮箱或密码错误。' });

    const ada = await signInAsAda(f);
    expect(ada.user).toMatchObject({ email: 'ada@example.test', balance: 128.5 });
    expect(f.storedSecret('session/refresh-token')).toBe(ada.refreshToken);

    const first = await f.invoke<{ requires2fa: boolean; tempToken: string; userEmailMasked: string }>('password_login', {
      email: 'grace@example.test',
      password: 'hopper-1906',
    });
    expect(first).toMatchObject({ requires2fa: true, userEmailMasked: 'g***@example.test' });
    const wrongCode = await rejection(f.invoke('password_login_2fa', { tempToken: first.tempToken, totpCode: '111111' }));
    expect(wrongCode.value).toMatchObject({ message: 'Invalid verification code' });
    const grace = await f.invoke<Session>('password_login_2fa', { tempToken: first.tempToken, totpCode: '246810' });
    expect(grace.user.email).toBe('grace@example.test');

    // Both stores the program may keep the token in can be read by the journeys.
    await f.invoke('update_secure_storage_mode', { mode: 'local' });
    expect(f.localCredential('session/refresh-token')).toBe(grace.refreshToken);
    await f.invoke('update_secure_storage_mode', { mode: 'secure' });
    expect(f.storedSecret('session/refresh-token')).toBe(grace.refreshToken);

    await f.invoke('logout');
    expect(await f.invoke('current_session')).toBeNull();
    expect(f.storedSecret('session/refresh-token')).toBeNull();
    expect(f.localCredential('session/refresh-token')).toBeNull();
  });

  it('keeps the relay state of keys: created keys are listed, copied in full and gone once deleted', async (context) => {
    if (!fixture) return cannotRunHere(context, skipped);
    const f = fixture;
    await signInAsAda(f);
    const listed = await f.invoke<KeySummary[]>('sync_keys');
    expect(listed.map((key) => key.name)).toEqual(['Laptop Claude', 'Codex CI', 'Old experiment', 'No stored text']);
    expect(listed.every((key) => key.key === '')).toBe(true);
    const groups = await f.invoke<Array<{ name: string; userRateMultiplier: number | null }>>('list_key_groups');
    expect(groups.map((group) => [group.name, group.userRateMultiplier])).toEqual([
      ['Claude Code', 0.8],
      ['Codex', null],
      ['DeepSeek', 0.4],
    ]);

    const created = await f.invoke<{ id: number; key: string }>('create_api_key', { request: { name: 'From the harness', groupId: 2 } });
    const afterCreate = await f.invoke<KeySummary[]>('sync_keys');
    expect(afterCreate.find((key) => key.id === created.id)).toMatchObject({ name: 'From the harness', groupName: 'Codex' });
    expect(await f.invoke('copy_api_key', { id: created.id })).toBe(created.key);

    await f.invoke('delete_api_key', { id: created.id });
    const afterDelete = await f.invoke<KeySummary[]>('sync_keys');
    expect(afterDelete.some((key) => key.id === created.id)).toBe(false);
    const relayKeys = (await f.relay.state()).users.find((user) => user.email === 'ada@example.test')!.keys;
    expect(relayKeys.map((key) => key.id)).toEqual(listed.map((key) => key.id));
  });

  it('pairs through the browser: the opener gets the address, the poll slows down, then signs in', async (context) => {
    if (!fixture) return cannotRunHere(context, skipped);
    const f = fixture;
    await f.invoke('logout');
    const started = await f.invoke<{ userCode: string; verificationUrl: string }>('start_desktop_login');
    expect(started.userCode).toBe('WDJB-MJHT');

    // The page hands the address to the desktop's opener through the shell service.
    const seen = f.opener.opened().length;
    await f.invoke('open_url', { url: started.verificationUrl });
    expect(await f.opener.waitForOpened(seen)).toBe(started.verificationUrl);
    expect(new URL(started.verificationUrl).pathname).toBe('/desktop-auth');

    const statuses: string[] = [];
    let reply: PollReply;
    do {
      reply = await f.invoke<PollReply>('poll_desktop_login');
      statuses.push(reply.status);
    } while (reply.status !== 'authenticated' && statuses.length < 5);
    expect(statuses).toEqual(['pending', 'slow_down', 'authenticated']);
    expect(reply.session?.user.email).toBe('ada@example.test');
    const exchanges = (await f.relay.requests()).filter((request) => request.path === '/api/v1/auth/desktop/flows/exchange');
    expect(exchanges).toHaveLength(1);
  });

  it('reaches the model gateway and the update feed over TLS at the relay host', async (context) => {
    if (!fixture) return cannotRunHere(context, skipped);
    if (!fixture.tls) return cannotRunHere(context, noPrivateHosts);
    const f = fixture;
    await signInAsAda(f);
    const models = await f.invoke<Array<{ id: string }>>('list_import_models', { keyId: 101 });
    expect(models.map((model) => model.id)).toContain('claude-sonnet-4-5');
    const directory = await f.invoke<{ clientId: string; models: unknown[]; localBridge: unknown }>('list_agent_models', {
      keyId: 102,
      clientId: 'codex-desktop',
    });
    expect(directory).toMatchObject({ clientId: 'codex-desktop', localBridge: null });
    expect(directory.models).toHaveLength(2);
    const tested = await f.invoke('test_agent_connection', { keyId: 102, clientId: 'codex-desktop', model: 'gpt-5-codex' });
    expect(tested).toMatchObject({ protocol: 'openai_responses', status: 200 });
    const probes = (await f.relay.requests()).filter((request) => request.path === '/v1/responses');
    expect(probes.map((request) => request.headers.Authorization)).toEqual(['Bearer sk-ada-codex-ci-9e1d44c07a2b5f38']);

    // The program's built-in feed address, which no setting moves: the relay answers for its host.
    expect(await f.invoke('updater_check')).toBeNull();
  });

  it('lands signed in after a restart with the refresh token kept in the keyring', async (context) => {
    if (!fixture) return cannotRunHere(context, skipped);
    const f = fixture;
    const before = await signInAsAda(f);
    await f.relay.clearRequests();
    await f.restartProgram();

    browser ??= await launchChromium();
    const page = await browser.newPage({ viewport: { width: 1180, height: 760 } });
    await page.goto(f.program.url);
    await page.locator('.vp-sidebar').waitFor({ timeout: 15_000 });
    await page.close();

    const session = await f.invoke<Session | null>('current_session');
    expect(session?.user.email).toBe('ada@example.test');
    const refreshes = (await f.relay.requests()).filter((request) => request.path === '/api/v1/auth/refresh');
    expect(refreshes.map((request) => JSON.parse(request.body))).toEqual([{ refresh_token: before.refreshToken }]);
    expect(f.storedSecret('session/refresh-token')).toBe(session?.refreshToken);
  });
});
