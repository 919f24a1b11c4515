// What the window says, checked where it used to say something that was not so or led nowhere:
// the addresses' reset, a new key's expiry, the pinned projects of the Codex history, the code
// step of sign-in, a program that has stopped, and a page in a browser tab, which has no window.
// The real page in Chromium at the window's smallest size, the real program, the scripted relay.
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it, type TestContext } from 'vitest';
import { journeyHooks, startJourneyFixture } from './support/journeyHooks';
import type { DesktopFixture } from './support/desktopFixture';
import { resultsFolder } from './support/paths';

const session = journeyHooks();
const start = (context: TestContext) => startJourneyFixture(session, context);
const smallest = { width: 960, height: 640 };
const dayMs = 86_400_000;

async function openPage(f: DesktopFixture, language = 'en'): Promise<Page> {
  const context = await session.browser.newContext({ viewport: smallest });
  await context.addInitScript((chosen) => window.localStorage.setItem('glenvar-language', chosen), language);
  const page = await context.newPage();
  await page.goto(f.program.url);
  return page;
}

async function signedInPage(f: DesktopFixture, route: string): Promise<Page> {
  await f.invoke('password_login', { email: 'ada@example.test', password: 'correct-horse-7' });
  const page = await openPage(f);
  await page.locator('.vp-sidebar').waitFor({ timeout: 15_000 });
  await page.locator(`.vp-nav [data-route="${route}"]`).click();
  return page;
}

async function shoot(page: Page, name: string): Promise<void> {
  mkdirSync(resultsFolder, { recursive: true });
  await page.screenshot({ path: join(resultsFolder, `${name}.png`) });
}

const toasts = (page: Page) => page.locator('.vp-toast').allInnerTexts();

describe('server addresses', () => {
  it('Reset fills the form and says nothing is saved; a save then writes the program\'s own defaults', async (context) => {
    const f = await start(context);
    if (!f) return;
    const file = () => JSON.parse(readFileSync(join(f.home, '.config', 'drossmere', 'endpoints.json'), 'utf8')) as Record<string, unknown>;
    // At its first start the program wrote its built-in record.
    const builtIn = file();
    const page = await signedInPage(f, 'settings');
    await page.getByTestId('endpoints-card').waitFor();

    // An address saved earlier waits for the next start, and the page says so.
    await page.locator('#endpoint-paymentResultUrl').fill('https://site.journey.example/paid');
    await page.getByTestId('endpoints-save').click();
    await expect.poll(() => page.getByTestId('endpoints-restart-pending').count()).toBe(1);

    await page.getByTestId('endpoints-reset').click();
    const filled = page.getByTestId('endpoints-reset-filled');
    expect(await filled.innerText()).toBe(
      'The form now holds the built-in addresses; nothing has been saved. Press “Save” to keep them: saved addresses take effect when VarnelAI restarts.',
    );
    expect(await page.locator('#endpoint-paymentResultUrl').inputValue()).toBe(builtIn.payment_result_url);
    // Nothing was written: the file keeps the earlier edit, which still waits for a restart.
    expect(file().payment_result_url).toBe('https://site.journey.example/paid');
    expect(await page.getByTestId('endpoints-restart-pending').count()).toBe(1);
    await filled.scrollIntoViewIfNeeded();
    await shoot(page, 'settings-reset-filled');

    await page.getByTestId('endpoints-save').click();
    await expect.poll(() => toasts(page)).toContain('Server configuration saved.');
    // The first save's toast may still be up: the file itself tells when the second save landed.
    await expect.poll(() => file().payment_result_url).toBe(builtIn.payment_result_url);
    const saved = file();
    for (const name of ['api_base', 'gateway_base', 'claude_base', 'site_base', 'desktop_auth_url', 'purchase_url', 'payment_result_url']) {
      expect([name, saved[name]]).toEqual([name, builtIn[name]]);
    }
    expect(new Set(saved.hosts as string[])).toEqual(new Set(builtIn.hosts as string[]));
    // What is saved is what is in use: no restart waits, and the form is the saved record again.
    await expect.poll(() => page.getByTestId('endpoints-restart-pending').count()).toBe(0);
    expect(await filled.count()).toBe(0);
  });
});

describe('a new key\'s expiry', () => {
  it('is a date, and the dialog shows when the key will really stop working before Create', async (context) => {
    const f = await start(context);
    if (!f) return;
    const page = await signedInPage(f, 'keys');
    await page.getByTestId('keys-create').click();
    const editor = page.getByTestId('key-editor');
    await editor.getByTestId('key-name').fill('Three days');
    await editor.getByTestId('group-trigger').click();
    await page.getByTestId('group-option').filter({ hasText: 'Codex' }).click();
    await editor.getByTestId('key-expiry-switch').click();
    const input = editor.getByTestId('key-expiry-input');
    expect(await input.getAttribute('type')).toBe('date');

    // The browser's own calendar: today, and the date three days on.
    const dates = await page.evaluate((day) => {
      const local = (instant: number) => {
        const date = new Date(instant);
        return `${date.getFullYear()}-${String(date.getMonth() + 1).padStart(2, '0')}-${String(date.getDate()).padStart(2, '0')}`;
      };
      const inThree = Date.now() + 3 * day;
      return { today: local(Date.now()), inThree: local(inThree), shown: new Date(inThree).toLocaleDateString('en', { dateStyle: 'medium' }) };
    }, dayMs);

    await input.fill(dates.today);
    await editor.getByTestId('key-editor-submit').click();
    expect(await editor.locator('[data-testid="key-editor-error"][data-field="expiresAt"]').innerText()).toBe(
      'A key is kept for at least one whole day: choose tomorrow or a later date, or switch the expiry off.',
    );

    await input.fill(dates.inThree);
    const result = editor.getByTestId('key-expiry-result');
    expect(await result.innerText()).toContain('Corvane keeps a new key for whole days from the moment it is created');
    expect(await result.innerText()).toContain(dates.shown);
    await result.scrollIntoViewIfNeeded();
    await shoot(page, 'key-expiry-date');

    const before = Date.now();
    await editor.getByTestId('key-editor-submit').click();
    await editor.waitFor({ state: 'detached', timeout: 15_000 });
    const after = Date.now();
    const created = (await f.relay.state()).users.find((user) => user.email === 'ada@example.test')!.keys.find((key) => key.name === 'Three days')!;
    const ends = Date.parse(String(created.expires_at));
    // Three whole days from the moment the relay made the key, which was while Create ran.
    expect(ends).toBeGreaterThanOrEqual(before - 1_000 + 3 * dayMs);
    expect(ends).toBeLessThanOrEqual(after + 3 * dayMs);
    const endsOn = await page.evaluate((instant) => new Date(instant).toLocaleDateString('en', { dateStyle: 'medium' }), ends);
    expect(endsOn).toBe(dates.shown);
  });
});

describe('pinned projects of the Codex history', () => {
  it('says each folder must exist; a missing one is refused where it was typed, and a good save clears every failure', async (context) => {
    const f = await start(context);
    if (!f) return;
    const existing = join(f.home, 'projects', 'app');
    mkdirSync(existing, { recursive: true });
    const missing = join(f.home, 'projects', 'gone');
    const page = await signedInPage(f, 'codex');
    const hint = page.getByTestId('history-pinned-hint');
    await hint.waitFor({ timeout: 15_000 });
    expect(await hint.innerText()).toContain('Every folder on the list must exist');
    expect(await hint.innerText()).not.toContain('skipped');

    await page.getByTestId('pinned-input').fill(missing);
    await page.getByTestId('pinned-add').click();
    await page.getByTestId('history-save').click();
    const refused = `Pinned project directory does not exist: ${missing}`;
    await expect.poll(() => page.getByTestId('history-settings-error').innerText()).toBe(refused);
    await page.getByTestId('history-inspect').click();
    await expect.poll(async () => (await page.getByTestId('history-error').innerText()).trim()).toBe(refused);
    await page.getByTestId('history-settings-error').scrollIntoViewIfNeeded();
    await shoot(page, 'codex-pinned-missing');

    await page.getByTestId('pinned-remove').click();
    expect(await page.getByTestId('history-settings-error').count()).toBe(0);
    await page.getByTestId('pinned-input').fill(existing);
    await page.getByTestId('pinned-add').click();
    await page.getByTestId('history-save').click();
    await expect.poll(() => toasts(page)).toContain('History settings saved.');
    await expect.poll(() => page.getByTestId('history-error').count()).toBe(0);
    expect(await page.getByTestId('pinned-project').allInnerTexts()).toEqual(['~/projects/app']);
    const settingsFile = join(f.home, '.codex', 'drossmere-history-settings.json');
    expect(existsSync(settingsFile)).toBe(true);
    expect((JSON.parse(readFileSync(settingsFile, 'utf8')) as { pinnedProjects: string[] }).pinnedProjects).toEqual([existing]);
  });
});

describe('sign-in', () => {
  it('goes back from the code step to change the e-mail and password', async (context) => {
    const f = await start(context);
    if (!f) return;
    const page = await openPage(f);
    await page.getByTestId('signin-view').waitFor({ timeout: 15_000 });
    await page.getByTestId('signin-tab-password').click();
    await page.getByTestId('signin-email').fill('grace@example.test');
    await page.getByTestId('signin-password').fill('hopper-1906');
    await page.getByTestId('signin-submit').click();
    await page.getByTestId('signin-account-line').waitFor();
    await shoot(page, 'signin-code-step');

    await page.getByTestId('signin-change-account').click();
    expect(await page.getByTestId('signin-email').inputValue()).toBe('grace@example.test');
    expect(await page.getByTestId('signin-password').inputValue()).toBe('');
    await page.getByTestId('signin-email').fill('ada@example.test');
    await page.getByTestId('signin-password').fill('correct-horse-7');
    await page.getByTestId('signin-submit').click();
    await expect.poll(() => page.locator('.vp-account-email').innerText(), { timeout: 15_000 }).toBe('ada@example.test');
    const logins = (await f.relay.requests()).filter((request) => request.path === '/api/v1/auth/login');
    expect(logins.map((request) => (JSON.parse(request.body) as { email: string }).email)).toEqual(['grace@example.test', 'ada@example.test']);
  });

  it('with the program stopped, says in each language that it is not running', async (context) => {
    const f = await start(context);
    if (!f) return;
    const said = {
      en: 'VarnelAI is not running: this page got no answer from it.',
      'zh-CN': 'VarnelAI 没有在运行：此页面没有收到它的应答。',
      'zh-TW': 'VarnelAI 沒有在執行：此頁面沒有收到它的回應。',
    } as const;
    const pages = new Map<keyof typeof said, Page>();
    for (const language of Object.keys(said) as (keyof typeof said)[]) {
      const page = await openPage(f, language);
      await page.getByTestId('signin-view').waitFor({ timeout: 15_000 });
      pages.set(language, page);
    }
    await f.program.stop();
    for (const [language, page] of pages) {
      await page.getByTestId('pairing-start').click();
      await expect.poll(() => page.getByTestId('pairing-message').innerText()).toContain(said[language]);
      expect(await page.getByTestId('signin-view').innerText()).not.toContain('Failed to fetch');
    }
    await shoot(pages.get('en')!, 'signin-program-stopped');
  });
});

describe('a page in a browser tab, which has no window', () => {
  it('offers no window buttons, no retry or refresh that cannot work, keeps the typed code, and keeps the browser', async (context) => {
    const f = await start(context);
    if (!f) return;
    const page = await signedInPage(f, 'recharge');
    expect(await page.locator('.vp-window-buttons').count()).toBe(0);
    await page.getByTestId('redeem-code').fill('CRV-TYPED-NOT-SENT');
    const shop = page.getByTestId('shop-status');
    await expect.poll(() => shop.innerText()).toBe(
      'The shop is shown only inside the VarnelAI window, and this browser tab is not that window. Use “Open in browser” above.',
    );
    expect(await page.getByTestId('shop-card').getByRole('button', { name: 'Try again' }).count()).toBe(0);
    expect(await page.getByTestId('redeem-code').inputValue()).toBe('CRV-TYPED-NOT-SENT');
    await shop.scrollIntoViewIfNeeded();
    await shoot(page, 'recharge-outside-window');

    const siteBase = (await f.invoke<{ site_base: string }>('get_endpoints')).site_base.replace(/\/+$/, '');
    for (const route of ['studio', 'usage'] as const) {
      await page.locator(`.vp-nav [data-route="${route}"]`).click();
      const status = page.getByTestId(`${route}-status`);
      await expect.poll(() => status.innerText()).toContain('The site\'s pages are shown only inside the VarnelAI window');
      expect(await page.getByRole('button', { name: 'Try again' }).count()).toBe(0);
      expect(await page.getByTestId(`${route}-refresh`).count()).toBe(0);
      const seen = f.opener.opened().length;
      await status.getByRole('button', { name: 'Open in browser' }).click();
      expect(await f.opener.waitForOpened(seen)).toBe(`${siteBase}/${route}`);
      await shoot(page, `${route}-outside-window`);
    }
    // The page asked the program for none of the child views it cannot have.
    const asked = (await f.relay.requests()).filter((request) => request.path.startsWith('/api/v1/auth/desktop/flows'));
    expect(asked).toEqual([]);
  });
});
