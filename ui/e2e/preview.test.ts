import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { launchChromium } from './support/browser';
import { builtPage, resultsFolder } from './support/paths';
import { serveFolder } from './support/staticServer';

let browser: Browser;
let server: { url: string; close: () => Promise<void> };

beforeAll(async () => {
  server = await serveFolder(builtPage);
  browser = await launchChromium();
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
});

async function openPage(settings: Record<string, string> = {}, viewport = { width: 1180, height: 760 }): Promise<Page> {
  const context = await browser.newContext({ viewport });
  await context.addInitScript((stored: Record<string, string>) => {
    for (const [key, value] of Object.entries(stored)) window.localStorage.setItem(key, value);
  }, settings);
  const page = await context.newPage();
  const errors: string[] = [];
  page.on('pageerror', (error) => errors.push(error.message));
  await page.goto(server.url);
  await page.locator('.vp-sidebar').waitFor({ timeout: 15_000 });
  expect(errors).toEqual([]);
  return page;
}

describe('preview mode in Chromium', () => {
  it('starts signed in on the demonstration session and the sidebar switches views', async () => {
    const page = await openPage({ 'glenvar-language': 'en' });
    await expect(page.locator('.vp-account-email').textContent()).resolves.toBe('demo@varnel.example');
    await expect(page.locator('.vp-balance-row strong').textContent()).resolves.toBe('$128.40');
    expect(await page.locator('.vp-window-buttons').count()).toBe(0);

    for (const [label, heading] of [
      ['API keys', 'API keys'],
      ['Recharge', 'Recharge'],
      ['Settings', 'Settings'],
      ['Online studio', 'Online studio'],
      ['Usage records', 'Usage records'],
      ['Overview', 'Overview'],
    ]) {
      const button = page.locator('.vp-nav-item', { hasText: label });
      await button.click();
      await expect(button.getAttribute('aria-current')).resolves.toBe('page');
      await page.locator('h1:visible', { hasText: heading }).waitFor({ timeout: 5_000 });
    }

    await page.locator('.vp-account-link').click();
    await page.locator('h1', { hasText: 'Account' }).waitFor();
    await page.locator('button', { hasText: 'Sign out' }).click();
    await page.locator('.vp-login-card').waitFor();
    await page.context().close();
  });

  it('the settings page scans nothing by itself: the cleanup waits for the user', async () => {
    const page = await openPage({ 'glenvar-language': 'en' });
    await page.locator('.vp-nav-item', { hasText: 'Settings' }).click();
    await page.getByTestId('purify-panel').waitFor();
    await page.waitForTimeout(500);
    expect(await page.getByTestId('purify-scan').innerText()).toBe('Scan');
    await page.getByTestId('purify-scan').click();
    await expect.poll(() => page.getByTestId('purify-scan').innerText()).toBe('Scan again');
    await page.context().close();
  });

  const languages: [string, string, string][] = [
    ['en', 'Overview', 'VarnelAI'],
    ['zh-CN', '概览', 'VarnelAI'],
    ['zh-TW', '總覽', 'VarnelAI'],
  ];
  const themes: [string, string][] = [
    ['light', 'rgb(247, 248, 250)'],
    ['dark', 'rgb(2, 6, 23)'],
  ];

  for (const [theme, background] of themes) {
    for (const [language, overview, brand] of languages) {
      it(`renders the shell in the ${theme} theme in ${language}`, async () => {
        const page = await openPage({ 'glenvar-theme': theme, 'glenvar-language': language });
        const root = page.locator('html');
        await expect(root.getAttribute('data-theme')).resolves.toBe(theme);
        await expect(root.getAttribute('lang')).resolves.toBe(language);
        await expect(page.locator('.vp-nav-item').first().textContent()).resolves.toBe(overview);
        await expect(page.locator('.vp-sidebar-brand').textContent()).resolves.toContain(brand);
        await expect(page.evaluate(() => getComputedStyle(document.body).backgroundColor)).resolves.toBe(background);
        mkdirSync(resultsFolder, { recursive: true });
        await page.screenshot({ path: join(resultsFolder, `shell-${theme}-${language}.png`) });
        await page.context().close();
      });
    }
  }

  it.each([
    ['light', 'rgb(247, 248, 250)'],
    ['dark', 'rgb(2, 6, 23)'],
    ['sepia', 'rgb(2, 6, 23)'],
    [null, 'rgb(2, 6, 23)'],
  ])('the theme attribute %j gives the page background %s', async (attribute, background) => {
    const page = await openPage({ 'glenvar-theme': 'light' });
    const shown = await page.evaluate((value) => {
      if (value === null) document.documentElement.removeAttribute('data-theme');
      else document.documentElement.setAttribute('data-theme', value);
      return getComputedStyle(document.body).backgroundColor;
    }, attribute);
    expect(shown).toBe(background);
    await page.context().close();
  });

  it('shows toasts above an open dialog', async () => {
    const page = await openPage();
    const onTop = await page.evaluate(() => {
      const overlay = document.createElement('div');
      overlay.className = 'vp-overlay';
      overlay.innerHTML = '<div class="vp-modal" role="dialog"><div class="vp-modal-body">dialog</div></div>';
      const toasts = document.createElement('div');
      toasts.className = 'vp-toasts';
      toasts.innerHTML = '<div class="vp-toast vp-toast-error" role="status"><span>toast</span></div>';
      document.body.append(toasts, overlay);
      const box = toasts.firstElementChild!.getBoundingClientRect();
      const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
      return Boolean(hit && toasts.contains(hit));
    });
    expect(onTop).toBe(true);
    await page.context().close();
  });

  it('a focused field keeps its width and takes the brand border', async () => {
    const page = await openPage();
    const seen = await page.evaluate(() => {
      const field = document.createElement('input');
      field.className = 'vp-input';
      document.querySelector('.vp-content')!.append(field);
      const before = field.getBoundingClientRect().width;
      field.focus();
      const probe = document.createElement('span');
      probe.style.color = 'var(--brand)';
      document.body.append(probe);
      return {
        widthKept: field.getBoundingClientRect().width === before,
        brandBorder: getComputedStyle(field).borderTopColor === getComputedStyle(probe).color,
      };
    });
    expect(seen).toEqual({ widthKept: true, brandBorder: true });
    await page.context().close();
  });

  // The main window is at least 960 wide, so the narrow-window rules never apply inside it.
  it.each([
    [960, 2],
    [940, 1],
    [560, 1],
  ])('at a width of %i the overview summary has %i column(s)', async (width, columns) => {
    const page = await openPage();
    await page.setViewportSize({ width, height: 760 });
    const count = await page.evaluate(() => {
      const overview = document.createElement('div');
      overview.className = 'vp-overview';
      overview.innerHTML = '<div class="vp-summary-grid"><div class="vp-summary-card">a</div><div class="vp-summary-card">b</div></div>';
      document.querySelector('.vp-content')!.append(overview);
      return getComputedStyle(overview.firstElementChild!).gridTemplateColumns.split(' ').length;
    });
    expect(count).toBe(columns);
    await page.context().close();
  });

  // The main views at the window's smallest size, in both themes and all three languages: a
  // screenshot of each for a person to look at, and the faults a machine can see checked here.
  const smallest = { width: 960, height: 640 };

  async function layoutProblems(page: Page): Promise<string[]> {
    return page.evaluate(() => {
      const problems: string[] = [];
      // The settings' address hints name the update feed's placeholder on purpose.
      const shown = document.body.cloneNode(true) as HTMLElement;
      for (const hint of Array.from(shown.querySelectorAll('.vp-endpoint-hint'))) hint.remove();
      if (/\{\{|\}\}/.test(shown.textContent ?? '')) problems.push('an unfilled placeholder is shown');
      if (document.documentElement.scrollWidth > window.innerWidth) problems.push('the page scrolls sideways');
      const content = document.querySelector('.vp-content, .vp-preauth');
      if (content && content.scrollWidth > content.clientWidth + 1) problems.push('the content scrolls sideways');
      for (const table of Array.from(document.querySelectorAll('.vp-table-scroll'))) {
        if (table.scrollWidth > table.clientWidth + 1) problems.push('a table scrolls sideways');
      }
      // A box that cuts its text without an ellipsis hides words from the user.
      for (const element of Array.from(document.querySelectorAll<HTMLElement>('button, .vp-badge, .vp-alert, h1, label, th'))) {
        const style = getComputedStyle(element);
        if (element.offsetParent === null || style.textOverflow === 'ellipsis') continue;
        if (element.scrollWidth > element.clientWidth + 1 && style.overflowX !== 'visible') {
          problems.push(`cut: ${element.tagName.toLowerCase()} "${element.innerText.slice(0, 40)}"`);
        }
      }
      return problems;
    });
  }

  for (const [theme] of themes) {
    for (const [language] of languages) {
      it(`the main views hold at 960×640 in the ${theme} theme in ${language}`, async () => {
        const page = await openPage({ 'glenvar-theme': theme, 'glenvar-language': language }, smallest);
        mkdirSync(resultsFolder, { recursive: true });
        const shoot = async (view: string) => {
          expect([view, await layoutProblems(page)]).toEqual([view, []]);
          await page.screenshot({ path: join(resultsFolder, `${view}-${theme}-${language}.png`) });
        };

        await page.locator('.vp-family').first().waitFor();
        await shoot('overview');

        await page.locator('.vp-nav-item').nth(1).click();
        await page.getByTestId('keys-table').waitFor();
        await shoot('keys');
        await page.getByTestId('keys-create').click();
        await page.getByTestId('key-editor').waitFor();
        await page.getByTestId('key-editor-submit').click();
        await page.getByTestId('key-editor-error').waitFor();
        await shoot('key-editor');
        await page.getByTestId('key-editor-cancel').click();
        await page.getByTestId('key-delete').first().click();
        await page.getByTestId('key-delete-dialog').waitFor();
        await shoot('key-delete');
        await page.getByTestId('key-delete-dialog-cancel').click();

        await page.locator('.vp-nav-item').nth(6).click();
        await page.getByTestId('client-card-codex-desktop').waitFor();
        await shoot('clients');
        await page.getByTestId('configure-codex-desktop').click();
        await page.getByTestId('configure-dialog').waitFor();
        await shoot('clients-configure');
        await page.keyboard.press('Escape');
        await page.getByTestId('reset-codex-desktop').click();
        await page.getByTestId('codex-reset-confirm').waitFor();
        await shoot('clients-codex-reset');
        await page.getByTestId('codex-reset-confirm-cancel').click();

        await page.locator('.vp-nav-item').nth(5).click();
        await page.getByTestId('updates-card').waitFor();
        await page.getByTestId('updates-check').click();
        await page.getByTestId('updater-install').waitFor();
        await shoot('settings-updates');

        await page.locator('.vp-account-link').click();
        await page.getByTestId('account-view').waitFor();
        await shoot('account');

        await page.getByTestId('account-signout').click();
        await page.getByTestId('signin-view').waitFor();
        await page.getByTestId('pairing-start').click();
        await page.getByTestId('pairing-code').waitFor();
        await shoot('signin-pairing');
        await page.getByTestId('signin-tab-password').click();
        await page.getByTestId('signin-email').fill('someone@example.com');
        await page.getByTestId('signin-password').fill('secret-password');
        await page.getByTestId('signin-submit').click();
        await page.getByTestId('signin-form-message').waitFor();
        await shoot('signin-password');
        await page.context().close();
      });
    }
  }
});
