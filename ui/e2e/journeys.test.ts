// The user's journeys through sign-in, the account and the API keys: the real page in Chromium,
// the real program behind it, the scripted relay behind that (tests/support/scenarios/standard.json).
import type { Page } from 'playwright-core';
import { describe, expect, it, type TestContext } from 'vitest';
import { journeyHooks, startJourneyFixture } from './support/journeyHooks';
import { type DesktopFixture } from './support/desktopFixture';
import { readScenario } from './support/fakeRelay';

const session = journeyHooks();

/** A program against a fresh relay for each journey; null (the test skipped) where none can run. */
const start = (context: TestContext, scenario?: object) =>
  startJourneyFixture(session, context, scenario ? { scenario } : {});

/** The program's page in English, with the clipboard open to it, recording every IPC answer. */
async function openPage(f: DesktopFixture): Promise<{ page: Page; answers: { command: string; body: string }[] }> {
  const context = await session.browser.newContext({ viewport: { width: 1180, height: 760 } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: f.program.origin });
  await context.addInitScript(() => window.localStorage.setItem('glenvar-language', 'en'));
  const page = await context.newPage();
  const answers: { command: string; body: string }[] = [];
  page.on('response', (response) => {
    const path = new URL(response.url()).pathname;
    if (!path.startsWith('/ipc/invoke/')) return;
    void response
      .text()
      .then((body) => answers.push({ command: path.slice('/ipc/invoke/'.length), body }))
      .catch(() => {});
  });
  await page.goto(f.program.url);
  return { page, answers };
}

const text = (page: Page, testId: string) => page.getByTestId(testId).innerText();

async function signInWithPassword(page: Page, email: string, password: string): Promise<void> {
  await page.getByTestId('signin-tab-password').click();
  await page.getByTestId('signin-email').fill(email);
  await page.getByTestId('signin-password').fill(password);
  await page.getByTestId('signin-submit').click();
}

async function signedInAs(page: Page, email: string): Promise<void> {
  await page.locator('.vp-sidebar').waitFor({ timeout: 15_000 });
  await expect.poll(() => page.locator('.vp-account-email').innerText()).toBe(email);
}

describe('sign-in journeys', () => {
  it('shows a refused password once, where it was typed, without the name of a command', async (context) => {
    const f = await start(context);
    if (!f) return;
    const { page } = await openPage(f);
    await page.getByTestId('signin-view').waitFor({ timeout: 15_000 });
    await signInWithPassword(page, 'ada@example.test', 'not-her-password');
    await expect.poll(() => text(page, 'signin-form-message')).toBe('The email or password is wrong.');
    const body = await page.locator('body').innerText();
    expect(body.split('The email or password is wrong.')).toHaveLength(2);
    expect(body).not.toContain('password_login');
    expect(await page.locator('.vp-toast').count()).toBe(0);
  });

  it('signs in with a password and the second factor, shows the account, and signs out clean', async (context) => {
    const f = await start(context);
    if (!f) return;
    const { page } = await openPage(f);
    await page.getByTestId('signin-view').waitFor({ timeout: 15_000 });

    await signInWithPassword(page, 'grace@example.test', 'hopper-1906');
    await expect.poll(() => text(page, 'signin-form-message')).toContain('This account needs a 6-digit code');
    // Asking for the code is no failure: it is not shown as a red error.
    expect(await page.getByTestId('signin-form-message').getAttribute('role')).toBe('status');
    expect(await page.getByTestId('signin-form-message').getAttribute('class')).not.toContain('vp-alert-danger');
    expect(await text(page, 'signin-account-line')).toContain('g***@example.test');

    await page.getByTestId('signin-totp').fill('111111');
    await page.getByTestId('signin-submit').click();
    await expect.poll(() => text(page, 'signin-form-message')).toBe('Invalid verification code');
    expect(await page.getByTestId('signin-form-message').getAttribute('class')).toContain('vp-alert-danger');

    await page.getByTestId('signin-totp').fill('246810');
    await page.getByTestId('signin-submit').click();
    await signedInAs(page, 'grace@example.test');
    await page.locator('.vp-account-link').click();
    expect(await text(page, 'account-email')).toBe('grace@example.test');
    expect(await text(page, 'account-balance')).toBe('$12.25');
    // The session line's label and value say one thing each.
    expect((await page.locator('.vp-account-line').filter({ has: page.getByTestId('account-session') }).innerText()).replace(/\s+/g, ' ')).toBe('Session Active');

    await page.getByTestId('account-signout').click();
    await page.getByTestId('signin-view').waitFor();
    expect(await f.invoke('current_session')).toBeNull();
    expect(f.storedSecret('session/refresh-token')).toBeNull();
    expect((await f.relay.requests()).some((request) => request.path === '/api/v1/auth/logout')).toBe(true);

    // The next user starts on the overview, with nothing of the last one.
    await signInWithPassword(page, 'ada@example.test', 'correct-horse-7');
    await signedInAs(page, 'ada@example.test');
    await page.getByRole('heading', { name: 'Overview' }).waitFor();
    expect(await page.locator('body').innerText()).not.toContain('grace@example.test');
  });

  it('pairs through the browser: the code, the address handed to the opener, a slower poll, then signed in', async (context) => {
    const f = await start(context);
    if (!f) return;
    const { page } = await openPage(f);
    await page.getByTestId('pairing-start').click();

    expect(await text(page, 'pairing-code')).toBe('WDJB-MJHT');
    const opened = await f.opener.waitForOpened(0);
    expect(opened).toBe(await text(page, 'pairing-url'));
    expect(new URL(opened).pathname).toBe('/desktop-auth');

    await expect
      .poll(() => page.getByTestId('pairing-status').getAttribute('data-phase'), { timeout: 10_000 })
      .toBe('slow_down');
    expect(await text(page, 'pairing-status')).toContain('The server requested a slower check');
    await signedInAs(page, 'ada@example.test');
    await expect.poll(() => page.locator('.vp-toast').allInnerTexts()).toContain('Signed in. The session is saved.');
  });

  it('shows an expired pairing and offers to start again', async (context) => {
    const scenario = readScenario('standard');
    scenario.pairings = (scenario.pairings as unknown[]).slice(1);
    const f = await start(context, scenario);
    if (!f) return;
    const { page } = await openPage(f);
    await page.getByTestId('pairing-start').click();

    expect(await text(page, 'pairing-code')).toBe('EXPR-0002');
    await expect
      .poll(() => page.getByTestId('pairing-status').getAttribute('data-phase'), { timeout: 10_000 })
      .toBe('expired');
    expect(await text(page, 'pairing-status')).toContain('Browser authorization expired. Start again.');
    await page.getByTestId('pairing-restart').waitFor();
    expect(await f.invoke('current_session')).toBeNull();
  });

  it('lands signed in after a restart of the program with the stored refresh token', async (context) => {
    const f = await start(context);
    if (!f) return;
    const first = await openPage(f);
    await first.page.getByTestId('signin-view').waitFor({ timeout: 15_000 });
    await signInWithPassword(first.page, 'ada@example.test', 'correct-horse-7');
    await signedInAs(first.page, 'ada@example.test');
    await first.page.context().close();

    await f.restartProgram();
    const { page } = await openPage(f);
    await signedInAs(page, 'ada@example.test');
    expect(await page.getByTestId('signin-view').count()).toBe(0);
  });
});

describe('key journeys', () => {
  const row = (page: Page, name: string) => page.getByTestId('key-row').filter({ hasText: name });
  const relayKeys = async (f: DesktopFixture) => (await f.relay.state()).users.find((user) => user.email === 'ada@example.test')!.keys;

  it('lists the keys with their groups, creates one after a refused form, edits, copies and deletes', async (context) => {
    const scenario = readScenario('standard');
    const ada = (scenario.users as Array<{ email: string; keys: object[] }>).find((user) => user.email === 'ada@example.test')!;
    ada.keys.push({ id: 105, name: 'Past its expiry', key: 'sk-ada-expired-1a2b3c4d5e6f7a8b', groupId: 1, expiresAt: '2021-03-01T00:00:00Z' });
    const f = await start(context, scenario);
    if (!f) return;
    await f.invoke('password_login', { email: 'ada@example.test', password: 'correct-horse-7' });
    const { page, answers } = await openPage(f);
    await signedInAs(page, 'ada@example.test');
    await page.locator('.vp-nav [data-route="keys"]').click();

    await expect.poll(() => page.getByTestId('key-row').count()).toBe(5);
    expect(await row(page, 'Laptop Claude').locator('.vx-group-badge').innerText()).toBe('Claude Code');
    expect(await row(page, 'Old experiment').getByTestId('key-status').innerText()).toBe('Inactive');
    // The relay still calls it active; its expiry has passed.
    expect(await row(page, 'Past its expiry').getByTestId('key-status').innerText()).toBe('Expired');
    const rates = (await page.getByTestId('group-rate').allTextContents()).map((line) => line.replace(/\s+/g, ' '));
    expect(rates).toEqual([
      expect.stringContaining('1× 0.8× rate'),
      expect.stringContaining('1.2× rate'),
      expect.stringContaining('0.5× 0.4× rate'),
    ]);

    // Create: the editor's own checks first, then the relay's key.
    await page.getByTestId('keys-create').click();
    const editor = page.getByTestId('key-editor');
    await editor.getByTestId('key-editor-submit').click();
    expect(await editor.getByTestId('key-editor-error').innerText()).toBe('Key name is required.');
    await editor.getByTestId('key-name').fill('From the journey');
    await editor.getByTestId('group-trigger').click();
    await page.getByTestId('group-option').filter({ hasText: 'Codex' }).click();
    await editor.getByTestId('key-custom-switch').click();
    await editor.getByTestId('key-custom-input').fill('fifteen-chars15');
    await editor.getByTestId('key-editor-submit').click();
    expect(await editor.getByTestId('key-editor-error').innerText()).toContain('at least 16 characters');
    await editor.getByTestId('key-custom-switch').click();

    // Limits that are not plain amounts, a past expiry and an entry that is no address: each is
    // refused under its own field, and nothing reaches the relay.
    const fieldError = async (field: string) => {
      const error = editor.locator(`[data-testid="key-editor-error"][data-field="${field}"]`);
      await error.waitFor();
      return error.innerText();
    };
    const refused: Array<[string, () => Promise<void>, string, string]> = [
      ['quota', () => editor.getByTestId('key-quota').fill('-5abc'), 'quota', 'Spending limit must be a number of 0 or more'],
      ['quota', () => editor.getByTestId('key-quota').fill('-5'), 'quota', 'Spending limit cannot be negative.'],
      ['quota', () => editor.getByTestId('key-quota').fill('10,50'), 'quota', 'write decimals with a point, such as 10.50'],
      ['daily', async () => {
        await editor.getByTestId('key-quota').fill('10.50');
        await editor.getByTestId('key-rate-switch').click();
        await editor.getByTestId('key-rateLimit1d').fill('abc');
      }, 'rateLimit1d', 'Daily limit must be a number of 0 or more'],
      ['expiry', async () => {
        await editor.getByTestId('key-rateLimit1d').fill('2');
        await editor.getByTestId('key-expiry-switch').click();
        await editor.getByTestId('key-expiry-input').fill('2021-05-01');
      }, 'expiresAt', 'The expiry is in the past.'],
      ['ip', async () => {
        await editor.getByTestId('key-expiry-input').fill('2031-05-01');
        await editor.getByTestId('key-ip-switch').click();
        await editor.getByTestId('key-ip-allow').fill('203.0.113.7\n10.0.0.0/33');
      }, 'ipWhitelist', '“10.0.0.0/33” is not an IP address or CIDR range'],
    ];
    for (const [name, type, field, message] of refused) {
      await type();
      await editor.getByTestId('key-editor-submit').click();
      expect(await fieldError(field), name).toContain(message);
      expect(await editor.locator(`[aria-invalid="true"]`).count(), name).toBe(1);
    }
    expect((await f.relay.requests()).filter((request) => request.method === 'POST' && request.path.endsWith('/keys'))).toEqual([]);

    await editor.getByTestId('key-ip-allow').fill('203.0.113.7\n10.0.0.0/8\n2001:db8::/32');
    await editor.getByTestId('key-editor-submit').click();
    await editor.waitFor({ state: 'detached' });
    await row(page, 'From the journey').waitFor();
    const created = (await relayKeys(f)).find((key) => key.name === 'From the journey');
    expect(created).toMatchObject({ group_id: 2, quota: 10.5, rate_limit_1d: 2, ip_whitelist: ['203.0.113.7', '10.0.0.0/8', '2001:db8::/32'] });

    // Edit the new key's name.
    await row(page, 'From the journey').getByTestId('key-edit').click();
    await editor.getByTestId('key-name').fill('Renamed by the journey');
    await editor.getByTestId('key-editor-submit').click();
    await row(page, 'Renamed by the journey').waitFor();
    expect((await relayKeys(f)).find((key) => key.id === created!.id)?.name).toBe('Renamed by the journey');

    // Copy a key whose text the relay keeps no more: only a rotation gives it one, and the user is
    // asked first. Cancelling leaves the key as it was.
    const rotateDialog = page.getByTestId('key-rotate-dialog');
    await row(page, 'No stored text').getByTestId('key-copy').click();
    await rotateDialog.waitFor();
    expect(await rotateDialog.innerText()).toContain('A new key text will be made and the old one stops working');
    await page.getByTestId('key-rotate-dialog-cancel').click();
    await rotateDialog.waitFor({ state: 'detached' });
    expect((await relayKeys(f)).find((key) => key.name === 'No stored text')!.key).toBe('');
    expect((await f.relay.requests()).some((request) => request.path.endsWith('/rotate'))).toBe(false);

    await row(page, 'No stored text').getByTestId('key-copy').click();
    await page.getByTestId('key-rotate-dialog-confirm').click();
    await expect
      .poll(() => page.locator('.vp-toast').allInnerTexts())
      .toContain('New text of API key No stored text copied. The old text no longer works.');
    const rotated = (await relayKeys(f)).find((key) => key.name === 'No stored text')!.key;
    expect(rotated).not.toBe('');
    expect(await page.evaluate(() => navigator.clipboard.readText())).toBe(rotated);
    expect(await page.content()).not.toContain(rotated);
    expect(answers.filter((answer) => answer.body.includes(rotated)).map((answer) => answer.command)).toEqual(['copy_api_key']);

    // Delete only after the confirmation.
    await row(page, 'Renamed by the journey').getByTestId('key-delete').click();
    await page.getByTestId('key-delete-dialog').waitFor();
    expect((await relayKeys(f)).some((key) => key.id === created!.id)).toBe(true);
    await page.getByTestId('key-delete-dialog-confirm').click();
    await page.getByTestId('key-delete-dialog').waitFor({ state: 'detached' });
    await expect.poll(() => row(page, 'Renamed by the journey').count()).toBe(0);
    expect((await relayKeys(f)).some((key) => key.id === created!.id)).toBe(false);
  });
});
