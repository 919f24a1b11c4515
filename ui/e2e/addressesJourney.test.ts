// The addresses the program really uses, a program restarted under an open page, and the key
// dialog's check at the smallest window: the real page in Chromium, the real program, the fake relay.
import type { Page } from 'playwright-core';
import { describe, expect, it, type TestContext } from 'vitest';
import { journeyHooks, startJourneyFixture } from './support/journeyHooks';
import { type DesktopFixture } from './support/desktopFixture';

const session = journeyHooks();

const start = (context: TestContext) => startJourneyFixture(session, context);

async function openPage(f: DesktopFixture, language: string, viewport = { width: 960, height: 640 }): Promise<Page> {
  const context = await session.browser.newContext({ viewport });
  await context.addInitScript((chosen) => window.localStorage.setItem('glenvar-language', chosen), language);
  const page = await context.newPage();
  await page.goto(f.program.url);
  return page;
}

interface InForce {
  api_base: string;
  site_base: string;
}

describe('the addresses in use', () => {
  it('the sign-in card names the site whose page the browser sign-in opens', async (context) => {
    const f = await start(context);
    if (!f) return;
    const page = await openPage(f, 'en');
    await page.getByTestId('signin-view').waitFor({ timeout: 15_000 });
    const inForce = await f.invoke<InForce>('get_endpoints');
    await expect.poll(() => page.getByTestId('signin-site').innerText()).toBe(inForce.site_base);

    await page.getByTestId('pairing-start').click();
    const opened = await f.opener.waitForOpened(0);
    expect(new URL(opened).origin).toBe(new URL(await page.getByTestId('signin-site').innerText()).origin);
  });
});

describe('a restarted program', () => {
  it('takes the new address pasted into the same tab, after saying in the page\'s language what to do', async (context) => {
    const f = await start(context);
    if (!f) return;
    await f.invoke('password_login', { email: 'ada@example.test', password: 'correct-horse-7' });
    const page = await openPage(f, 'zh-CN');
    await page.locator('.vp-sidebar').waitFor({ timeout: 15_000 });
    await page.locator('.vp-nav [data-route="settings"]').click();
    await page.getByTestId('endpoints-card').waitFor();
    await page.evaluate(() => ((window as unknown as { notReloaded: boolean }).notReloaded = true));

    const before = f.program;
    await f.restartProgram();
    // The program keeps its port, so its new address differs only after "#".
    expect(f.program.origin).toBe(before.origin);
    expect(f.program.token).not.toBe(before.token);

    await page.getByTestId('endpoints-reload').click();
    const error = page.getByTestId('endpoints-error');
    await expect.poll(() => error.innerText()).toContain('请在此标签页中打开它启动时输出的地址');
    expect(await error.innerText()).not.toContain('refused');

    await page.evaluate((address) => {
      window.location.href = address;
    }, f.program.url);
    await expect.poll(() => page.evaluate(() => window.sessionStorage.getItem('varnel-ipc-token'))).toBe(f.program.token);
    expect(await page.evaluate(() => window.location.hash)).toBe('');
    expect(await page.evaluate(() => (window as unknown as { notReloaded?: boolean }).notReloaded)).toBe(true);

    await page.getByTestId('endpoints-reload').click();
    await expect.poll(() => error.count()).toBe(0);
    await page.locator('.vp-nav [data-route="keys"]').click();
    await expect.poll(() => page.getByTestId('key-row').count(), { timeout: 15_000 }).toBeGreaterThan(0);
    expect(await page.getByTestId('keys-error').allInnerTexts()).toEqual([]);
  });
});

describe('the key dialog at 960×640', () => {
  it('on Create, scrolls the group choice into view and puts the cursor on it', async (context) => {
    const f = await start(context);
    if (!f) return;
    await f.invoke('password_login', { email: 'ada@example.test', password: 'correct-horse-7' });
    const page = await openPage(f, 'en');
    await page.locator('.vp-sidebar').waitFor({ timeout: 15_000 });
    await page.locator('.vp-nav [data-route="keys"]').click();
    await page.getByTestId('keys-create').click();
    const editor = page.getByTestId('key-editor');
    await editor.getByTestId('key-name').fill('Small window');
    await editor.getByTestId('key-rate-switch').click();
    await editor.getByTestId('key-expiry-switch').click();
    const body = editor.locator('.vp-modal-body');
    await body.evaluate((element) => element.scrollTo(0, element.scrollHeight));
    const trigger = editor.getByTestId('group-trigger');
    const inView = async () => {
      const [box, frame] = await Promise.all([trigger.boundingBox(), body.boundingBox()]);
      return box !== null && frame !== null && box.y >= frame.y && box.y + box.height <= frame.y + frame.height;
    };
    expect(await inView()).toBe(false);

    await editor.getByTestId('key-editor-submit').click();
    await expect.poll(inView).toBe(true);
    expect(await trigger.evaluate((element) => element === document.activeElement)).toBe(true);
    expect(await editor.locator('[data-testid="key-editor-error"][data-field="groupId"]').innerText()).toBe('Choose a group');
  });
});
