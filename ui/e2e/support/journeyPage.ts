// The page of a journey: opened in English on the running program, and signed in with the
// scripted relay's password account.
import type { Locator, Page } from 'playwright-core';
import { expect } from 'vitest';
import type { DesktopFixture } from './desktopFixture';
import type { JourneySession } from './journeyHooks';

export type PageLanguage = 'en' | 'zh-CN' | 'zh-TW';

/** Opens a view from the sidebar by its route, in whatever language the page speaks. */
export const openRoute = (page: Page, route: string) => page.locator(`.vp-nav [data-route="${route}"]`).click();

/**
 * The page in `language` at the smallest window the program supports, once its sidebar is drawn,
 * with every command it asked of the program from its first load on, in order.
 */
export async function openSmallPage(
  session: JourneySession,
  f: DesktopFixture,
  language: PageLanguage,
): Promise<{ page: Page; asked: string[] }> {
  const context = await session.browser.newContext({ viewport: { width: 960, height: 640 } });
  await context.addInitScript((chosen) => window.localStorage.setItem('glenvar-language', chosen), language);
  const page = await context.newPage();
  const asked: string[] = [];
  page.on('request', (request) => {
    const found = /\/ipc\/invoke\/([A-Za-z0-9_:|]+)/.exec(request.url());
    if (found) asked.push(decodeURIComponent(found[1]));
  });
  await page.goto(f.program.url);
  await page.locator('.vp-sidebar').waitFor({ timeout: 15_000 });
  return { page, asked };
}

/** Signs the program in with the scripted password account. */
export const signInProgram = (f: DesktopFixture) => f.invoke('password_login', { email: 'ada@example.test', password: 'correct-horse-7' });

export async function openEnglishPage(session: JourneySession, f: DesktopFixture): Promise<Page> {
  const context = await session.browser.newContext({ viewport: { width: 1180, height: 760 } });
  await context.addInitScript(() => window.localStorage.setItem('glenvar-language', 'en'));
  const page = await context.newPage();
  await page.goto(f.program.url);
  return page;
}

export async function signIn(page: Page): Promise<void> {
  await page.getByTestId('signin-view').waitFor({ timeout: 15_000 });
  await page.getByTestId('signin-tab-password').click();
  await page.getByTestId('signin-email').fill('ada@example.test');
  await page.getByTestId('signin-password').fill('correct-horse-7');
  await page.getByTestId('signin-submit').click();
  await page.getByTestId('overview-view').waitFor({ timeout: 15_000 });
}

/** Restores, from the backups page, the one backup an apply made, and waits for the page to say so. */
export async function restoreThePreApplyBackup(page: Page): Promise<void> {
  await page.locator('.vp-nav [data-route="backup"]').click();
  const rows = page.getByTestId('backup-row').filter({ hasText: 'pre-apply' });
  await expect.poll(() => rows.count(), { timeout: 15_000 }).toBe(1);
  await rows.first().getByTestId('backup-restore').click();
  await page.getByTestId('backup-restore-dialog-confirm').click();
  await expect
    .poll(() => page.locator('.vp-toast').allInnerTexts())
    .toEqual(expect.arrayContaining([expect.stringMatching(/^Configuration backup restored\. The files it replaced are kept in the safety backup of .+\.$/)]));
}

/** Configures Claude Desktop from the overview's quick configure with the "Laptop Claude" key. */
export async function quickConfigureClaude(page: Page): Promise<void> {
  await page.locator('.vp-nav [data-route="overview"]').click();
  await page.getByTestId('overview-quick-claude-desktop').click();
  const dialog = page.getByTestId('quick-config');
  await dialog.waitFor();
  const option = dialog.getByTestId('quick-config-key').locator('option', { hasText: 'Laptop Claude' });
  await dialog.getByTestId('quick-config-key').selectOption((await option.getAttribute('value'))!);
  await expect.poll(() => dialog.getByTestId('quick-config-apply').isEnabled(), { timeout: 15_000 }).toBe(true);
  await dialog.getByTestId('quick-config-apply').click();
  await dialog.waitFor({ state: 'detached', timeout: 20_000 });
  await expect.poll(() => page.getByTestId('overview-state-claude-desktop').innerText(), { timeout: 15_000 }).toBe('Configured');
}

/** Opens Codex's configure dialog from the clients page, with the scripted key 102 and its Codex model chosen. */
export async function chooseCodexKeyAndModel(page: Page): Promise<Locator> {
  await openRoute(page, 'clients');
  await page.getByTestId('clients-view').waitFor();
  await page.getByTestId('configure-codex-desktop').click();
  const dialog = page.getByTestId('configure-dialog');
  await dialog.waitFor();
  await dialog.getByTestId('dialog-key').selectOption('102');
  const modelSelect = dialog.getByTestId('model-select-codex-desktop');
  await expect.poll(() => modelSelect.isEnabled(), { timeout: 15_000 }).toBe(true);
  await modelSelect.selectOption('gpt-5-codex');
  return dialog;
}
