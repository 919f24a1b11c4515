// What the window says about the things it hands to others, against the real program: a build
// without an update signing key, an opener that fails, the official sign-in restore's duplicate
// warning, and the sidebar at the smallest window.
import { chmodSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it, type TestContext } from 'vitest';
import { journeyHooks, startJourneyFixture } from './support/journeyHooks';
import { openRoute } from './support/journeyPage';
import { type DesktopFixture, type DesktopFixtureOptions } from './support/desktopFixture';
import { readScenario } from './support/fakeRelay';

const session = journeyHooks();
type Language = 'en' | 'zh-CN' | 'zh-TW';

async function start(context: TestContext, options: DesktopFixtureOptions = {}): Promise<DesktopFixture | null> {
  const f = await startJourneyFixture(session, context, options);
  await f?.invoke('password_login', { email: 'ada@example.test', password: 'correct-horse-7' });
  return f;
}

async function openPage(f: DesktopFixture, language: Language = 'en'): Promise<Page> {
  const context = await session.browser.newContext({ viewport: { width: 960, height: 640 } });
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: f.program.origin });
  await context.addInitScript((chosen) => window.localStorage.setItem('glenvar-language', chosen), language);
  const page = await context.newPage();
  await page.goto(f.program.url);
  await page.locator('.vp-sidebar').waitFor({ timeout: 15_000 });
  return page;
}


/** The desktop's opener as a broken one: it says why on its standard error and ends in failure. */
function breakOpener(f: DesktopFixture): void {
  const opener = join(f.opener.binFolder, 'xdg-open');
  writeFileSync(opener, "#!/bin/sh\necho 'xdg-open: no method available for opening' >&2\nexit 3\n");
  chmodSync(opener, 0o755);
}

async function expectHandOffDialog(page: Page, title: string, address: string | RegExp): Promise<void> {
  const dialog = page.getByTestId('browser-handoff-dialog');
  await dialog.waitFor({ timeout: 15_000 });
  expect(await dialog.innerText()).toContain(title);
  const shown = await page.getByTestId('browser-handoff-address').innerText();
  if (typeof address === 'string') expect(shown).toBe(address);
  else expect(shown).toMatch(address);
  expect(await page.locator('body').innerText()).not.toMatch(/xdg-open|exit code|no method/);
  await page.getByTestId('browser-handoff-copy').click();
  await page.getByTestId('browser-handoff-copy-state').waitFor();
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
}

describe('updates of a build without a signing key', () => {
  it.for([
    ['en', 'This build cannot update itself.', 'Not available in this build'],
    ['zh-CN', '当前版本无法自行更新。', '当前版本不支持自动更新'],
    ['zh-TW', '目前版本無法自行更新。', '目前版本不支援自動更新'],
  ] as const)('say once in %s that the build cannot update itself, and offer no check', async ([language, card, panel], context) => {
    const f = await start(context);
    if (!f) return;
    const page = await openPage(f, language);
    await expect.poll(() => page.getByTestId('updater-panel').innerText()).toContain(panel);
    await openRoute(page, 'settings');
    const status = page.getByTestId('updates-status');
    await status.waitFor();
    expect(await status.innerText()).toContain(card);
    const shown = await page.locator('body').innerText();
    expect(shown).not.toMatch(/latest version|最新版本|signing key|update check failed|检查更新失败|檢查更新失敗/i);
    expect(shown.split(card).length).toBe(2);
    expect(await page.getByTestId('updates-check').count()).toBe(0);
    expect(await page.getByTestId('updater-recheck').count()).toBe(0);
    expect(await page.getByTestId('updater-entry').count()).toBe(0);
  });
});

describe('an opener that fails', () => {
  it("offers the address instead of the opener's output: the shop, the site and the toolbox's download page", async (context) => {
    const f = await start(context);
    if (!f) return;
    breakOpener(f);
    const page = await openPage(f, 'zh-CN');

    await openRoute(page, 'recharge');
    const shop = page.getByTestId('shop-open-browser');
    await shop.waitFor({ timeout: 15_000 });
    await shop.click();
    // The shop's link carries the session's token, which the page does not show.
    await expectHandOffDialog(page, '无法打开浏览器', /token=•••/);

    await openRoute(page, 'settings');
    await page.getByTestId('endpoints-open-site').click();
    await expectHandOffDialog(page, '无法打开浏览器', new RegExp(`^${f.relay.addresses.site.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}/?$`));

    await openRoute(page, 'toolbox');
    const install = page.getByTestId('toolbox-install-claude-desktop');
    await install.waitFor({ timeout: 15_000 });
    await install.click();
    await page.getByTestId('toolbox-confirm-confirm').click();
    await expectHandOffDialog(page, '无法打开浏览器', 'https://claude.ai/download');
    const toasts = await page.locator('.vp-toast').allInnerTexts();
    expect(toasts.join(' ')).not.toMatch(/xdg-open|exit code/);
  });
});

describe('the official sign-in restore', () => {
  it('warns of a second install only when the client is found in two places, naming both', async (context) => {
    const f = await start(context);
    if (!f) return;
    const applications = join(f.home, 'Applications');
    mkdirSync(applications, { recursive: true });
    const first = join(applications, 'Claude.AppImage');
    writeFileSync(first, '#!/bin/sh\nexit 0\n');
    chmodSync(first, 0o755);
    const page = await openPage(f);

    const openDialog = async () => {
      await openRoute(page, 'backup');
      await page.getByTestId('backups-official').click();
      await page.getByTestId('official-login-dialog').waitFor();
      // The detection's answer, when it comes, is what the dialog goes by.
      await page.waitForTimeout(1_500);
    };
    await openDialog();
    expect(await page.getByTestId('official-login-duplicates').count()).toBe(0);
    expect(await page.getByTestId('official-login-dialog').innerText()).not.toMatch(/home folder|Delete the/);
    await page.getByTestId('official-login-dialog-cancel').click();

    // A second copy where the program looks for it on its PATH.
    const second = join(f.opener.binFolder, 'claude-desktop');
    writeFileSync(second, '#!/bin/sh\nexit 0\n');
    chmodSync(second, 0o755);
    await openRoute(page, 'overview');
    await openDialog();
    const warning = page.getByTestId('official-login-duplicates');
    await warning.waitFor({ timeout: 10_000 });
    const text = await warning.innerText();
    expect(text).toContain(first);
    expect(text).toContain(second);
  });
});

describe('the sidebar at 960×640', () => {
  // A build that can update itself (a signing key given at start) and a feed offering a release
  // with long notes: the update card at its largest, its details open by themselves.
  const notes = Array.from({ length: 24 }, (_, index) => `Change ${index + 1}: a line of the release notes.`).join('\n');
  const offering = () => ({
    scenario: {
      ...readScenario('standard'),
      update: { version: '9.9.9', notes, platforms: { 'linux-x86_64': { url: 'https://corvane.example/varnelai', signature: 's' } } },
    },
    env: { VARNEL_UPDATE_PUBKEY: 'a-key-of-this-deployment' },
  });

  it.for(['en', 'zh-CN', 'zh-TW'] as const)('keeps every entry reachable in %s, whatever the update card holds', async (language, context) => {
    const f = await start(context, offering());
    if (!f) return;
    const page = await openPage(f, language);
    // The check ends one way or the other (a release, or a feed out of reach): either opens the details.
    await page.locator('.vp-sidebar .vp-update-details').waitFor({ timeout: 20_000 });
    const heights = await page.evaluate(() => ({
      sidebar: document.querySelector('.vp-sidebar')!.getBoundingClientRect().height,
      footer: document.querySelector('.vp-sidebar-footer')!.getBoundingClientRect().height,
    }));
    expect(heights.footer).toBeLessThanOrEqual(heights.sidebar / 2 + 1);

    const routes = await page.locator('.vp-nav [data-route]').evaluateAll((items) => items.map((item) => item.getAttribute('data-route')));
    expect(routes).toContain('codex');
    for (const route of routes) {
      const entry = page.locator(`.vp-nav [data-route="${route}"]`);
      await entry.scrollIntoViewIfNeeded();
      // Seen where it is: inside the window and not under the sidebar's footer.
      const hit = await entry.evaluate((item) => {
        const box = item.getBoundingClientRect();
        const top = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
        return { inWindow: box.top >= 0 && box.bottom <= window.innerHeight, onTop: top !== null && item.contains(top) };
      });
      expect(hit, route ?? '').toEqual({ inWindow: true, onTop: true });
      await entry.click();
      await expect.poll(() => entry.getAttribute('aria-current')).toBe('page');
    }
    // The account stays in sight below the entries.
    expect(await page.locator('.vp-account-link').isVisible()).toBe(true);
  });
});
