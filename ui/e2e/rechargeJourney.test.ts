// The recharge journey: redeem codes against the scripted relay and see the balance move; the shop,
// the studio and the usage records, which need the window's child views, offer the browser instead
// in the headless program. The real page in Chromium, the real program, the scripted relay
// (tests/support/scenarios/standard.json).
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { journeyHooks } from './support/journeyHooks';
import { startDesktopFixture, type DesktopFixture } from './support/desktopFixture';
import { resultsFolder } from './support/paths';
import { cannotRunHere } from './support/skips';

const session = journeyHooks();

// The window's smallest size.
const smallest = { width: 960, height: 640 };

async function openPage(f: DesktopFixture, theme: 'light' | 'dark'): Promise<{ page: Page; errors: string[] }> {
  const context = await session.browser.newContext({ viewport: smallest });
  await context.addInitScript((stored: Record<string, string>) => {
    for (const [key, value] of Object.entries(stored)) window.localStorage.setItem(key, value);
  }, { 'glenvar-language': 'en', 'glenvar-theme': theme });
  const page = await context.newPage();
  const errors: string[] = [];
  page.on('pageerror', (error) => errors.push(error.message));
  await page.goto(f.program.url);
  return { page, errors };
}

async function signedInAs(page: Page, email: string): Promise<void> {
  await page.locator('.vp-sidebar').waitFor({ timeout: 15_000 });
  await expect.poll(() => page.locator('.vp-account-email').innerText()).toBe(email);
}

const text = (page: Page, testId: string) => page.getByTestId(testId).innerText();
const sidebarBalance = (page: Page) => page.locator('.vp-balance-row strong').innerText();
const toastTexts = (page: Page) => page.locator('.vp-toast').allInnerTexts();

/** What a person would see as broken: sideways scrolling, unfilled placeholders, cut buttons. */
async function layoutProblems(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const problems: string[] = [];
    if (/\{\{|\}\}/.test(document.body.innerText)) problems.push('an unfilled placeholder is shown');
    if (document.documentElement.scrollWidth > window.innerWidth) problems.push('the page scrolls sideways');
    const content = document.querySelector('.vp-content');
    if (content && content.scrollWidth > content.clientWidth + 1) problems.push('the content scrolls sideways');
    for (const element of Array.from(document.querySelectorAll<HTMLElement>('button, .vp-badge, .vp-alert, h1, label'))) {
      const style = getComputedStyle(element);
      if (element.offsetParent === null || style.textOverflow === 'ellipsis') continue;
      if (element.scrollWidth > element.clientWidth + 1 && style.overflowX !== 'visible') {
        problems.push(`cut: ${element.tagName.toLowerCase()} "${element.innerText.slice(0, 40)}"`);
      }
    }
    return problems;
  });
}

async function shoot(page: Page, name: string): Promise<void> {
  expect([name, await layoutProblems(page)]).toEqual([name, []]);
  mkdirSync(resultsFolder, { recursive: true });
  await page.screenshot({ path: join(resultsFolder, `${name}.png`) });
}

/** The sidebar's entry of that label. */
async function visit(page: Page, label: string): Promise<void> {
  await page.locator('.vp-nav-item').filter({ hasText: label }).click();
}

async function redeem(page: Page, code: string): Promise<void> {
  await page.getByTestId('redeem-code').fill(code);
  await page.getByTestId('redeem-code').press('Enter');
}

describe('recharge journey', () => {
  it('redeems a wrong code, then a good one, and shows the new balance; the embedded pages offer the browser', async (context) => {
    const started = await startDesktopFixture();
    if ('skipped' in started) return cannotRunHere(context, started.skipped);
    const f = (session.fixture = started.fixture);
    const { page, errors } = await openPage(f, 'light');
    await page.getByTestId('signin-tab-password').click();
    await page.getByTestId('signin-email').fill('ada@example.test');
    await page.getByTestId('signin-password').fill('correct-horse-7');
    await page.getByTestId('signin-submit').click();
    await signedInAs(page, 'ada@example.test');
    expect(await sidebarBalance(page)).toBe('$128.50');

    await visit(page, 'Recharge');
    await page.getByTestId('recharge-view').waitFor();
    expect(await text(page, 'recharge-balance')).toBe('$128.50');
    // No window, so no shop view: the card's browser buttons stand in, and nothing offers a retry.
    await expect
      .poll(() => text(page, 'shop-status'))
      .toContain('The shop is shown only inside the VarnelAI window, and this browser tab is not that window.');
    expect(await page.getByTestId('shop-card').getByRole('button', { name: 'Try again' }).count()).toBe(0);

    await redeem(page, '  NOT-A-CODE ');
    await expect.poll(() => text(page, 'redeem-error')).toBe('Invalid or already used redeem code');
    // Said once, under the field: no toast repeats it.
    expect((await toastTexts(page)).some((toast) => toast.includes('Invalid or already used redeem code'))).toBe(false);
    expect(await page.getByTestId('redeem-code').inputValue()).toBe('  NOT-A-CODE ');

    await redeem(page, 'CRV-20-CREDIT');
    await page.getByTestId('redeem-result').waitFor();
    expect(await text(page, 'redeem-result')).toContain('20 credits added');
    expect(await text(page, 'redeem-result-details')).toBe('Credited $20.00 · Balance now $148.50');
    expect(await page.getByTestId('redeem-error').count()).toBe(0);
    expect(await text(page, 'recharge-balance')).toBe('$148.50');
    expect(await sidebarBalance(page)).toBe('$148.50');
    expect((await f.relay.state()).users.find((user) => user.email === 'ada@example.test')?.balance).toBe(148.5);
    await shoot(page, 'recharge-redeemed-light');

    // A code is good once.
    await redeem(page, 'CRV-20-CREDIT');
    await expect.poll(() => text(page, 'redeem-error')).toBe('Invalid or already used redeem code');
    expect(await sidebarBalance(page)).toBe('$148.50');

    const redeemed = (await f.relay.requests()).filter((request) => request.path === '/api/v1/redeem');
    expect(redeemed.map((request) => JSON.parse(request.body))).toEqual([
      { code: 'NOT-A-CODE' },
      { code: 'CRV-20-CREDIT' },
      { code: 'CRV-20-CREDIT' },
    ]);

    // The site's pages: a browser tab has no window for their views, so the page offers the address
    // for the browser, and no retry; no sign-in flow is made for a page that cannot be shown.
    const endpoints = await f.invoke<{ site_base: string }>('get_endpoints');
    const siteBase = endpoints.site_base.replace(/\/+$/, '');
    for (const [label, route] of [
      ['Online studio', 'studio'],
      ['Usage records', 'usage'],
    ] as const) {
      await visit(page, label);
      await expect.poll(() => text(page, `${route}-status`)).toContain('The site\'s pages are shown only inside the VarnelAI window');
      expect(await page.getByTestId(`${route}-status`).getByRole('button', { name: 'Try again' }).count()).toBe(0);
      expect(await text(page, `${route}-address`)).toBe(`${siteBase}/${route}`);
      const seen = f.opener.opened().length;
      await page.getByTestId(`${route}-fallback`).getByRole('button', { name: 'Open in browser' }).click();
      expect(await f.opener.waitForOpened(seen)).toBe(`${siteBase}/${route}`);
      await shoot(page, `${route}-fallback-light`);
    }
    const requests = await f.relay.requests();
    expect(requests.filter((request) => request.path.startsWith('/api/v1/auth/desktop/flows'))).toEqual([]);
    expect(errors).toEqual([]);
    await page.context().close();

    // The same views in the dark theme, for a person to look at.
    const dark = await openPage(f, 'dark');
    await signedInAs(dark.page, 'ada@example.test');
    await visit(dark.page, 'Recharge');
    await expect.poll(() => text(dark.page, 'shop-status')).toContain('shown only inside the VarnelAI window');
    await redeem(dark.page, 'NOT-A-CODE');
    await dark.page.getByTestId('redeem-error').waitFor();
    await shoot(dark.page, 'recharge-refused-dark');
    for (const route of ['studio', 'usage']) {
      await visit(dark.page, route === 'studio' ? 'Online studio' : 'Usage records');
      await expect.poll(() => text(dark.page, `${route}-status`)).toContain('shown only inside the VarnelAI window');
      await shoot(dark.page, `${route}-fallback-dark`);
    }
    expect(dark.errors).toEqual([]);
    await dark.page.context().close();
  });
});
