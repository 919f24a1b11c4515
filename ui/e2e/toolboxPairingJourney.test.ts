// What the window says happened where it used to report what did not: a desktop client that ends
// with an error as it starts, a download page opened in place of an install, and a sign-in refused
// in the browser. The real page in Chromium at the window's smallest size, the real program, the
// scripted relay, in each language.
import { chmodSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import type { DesktopFixture } from './support/desktopFixture';
import { readScenario } from './support/fakeRelay';
import { journeyHooks, startJourneyFixture } from './support/journeyHooks';
import { openRoute, openSmallPage, signInProgram, type PageLanguage } from './support/journeyPage';
import { resultsFolder } from './support/paths';

const session = journeyHooks();

const downloadPage = 'https://claude.ai/download';

const words = {
  en: {
    launchFailed: 'ChatGPT Desktop exited with code 3 right after it started: fatal: cannot start',
    launched: 'ChatGPT Desktop was started.',
    openDownloadPage: 'Open download page',
    hint: 'This opens the official download page only. Finish the install, then click Refresh client status in the Toolbox to detect it.',
    opened: `The official download page is open: ${downloadPage}. Finish the install, then click Refresh client status in the Toolbox to detect it.`,
    once: 'Finish the install, then click Refresh client status in the Toolbox to detect it.',
    denied: 'The sign-in was declined in the browser. Start again to sign in.',
  },
  'zh-CN': {
    launchFailed: 'ChatGPT Desktop 启动后随即退出，退出码 3：fatal: cannot start',
    launched: 'ChatGPT Desktop 已启动。',
    openDownloadPage: '打开下载页',
    hint: '此操作只会打开官方下载页。完成安装后，请在“工具箱”中点击“刷新客户端状态”检测。',
    opened: `已打开官方下载页：${downloadPage}。完成安装后，请在“工具箱”中点击“刷新客户端状态”检测。`,
    once: '完成安装后，请在“工具箱”中点击“刷新客户端状态”检测。',
    denied: '已在浏览器中拒绝本次登录授权。如需登录，请重新发起。',
  },
  'zh-TW': {
    launchFailed: 'ChatGPT Desktop 啟動後隨即結束，結束代碼 3：fatal: cannot start',
    launched: 'ChatGPT Desktop 已啟動。',
    openDownloadPage: '開啟下載頁',
    hint: '此操作只會開啟官方下載頁。完成安裝後，請在「工具箱」中按「重新整理用戶端狀態」偵測。',
    opened: `已開啟官方下載頁：${downloadPage}。完成安裝後，請在「工具箱」中按「重新整理用戶端狀態」偵測。`,
    once: '完成安裝後，請在「工具箱」中按「重新整理用戶端狀態」偵測。',
    denied: '已在瀏覽器中拒絕本次登入授權。如需登入，請重新發起。',
  },
} as const;

// What must not show in the view and its toasts: an install confirmed that only opens a page, the
// relay's code, and another language's words.
const wrongWords: Record<PageLanguage, RegExp> = {
  en: /Confirm install|DESKTOP_FLOW_DENIED|[\u4e00-\u9fff]/,
  'zh-CN': /确认安装|DESKTOP_FLOW_DENIED|開啟|啟動|確認/,
  'zh-TW': /確認安裝|DESKTOP_FLOW_DENIED|打开|启动|确认/,
};

const toasts = (page: Page) => page.locator('.vp-toast').allInnerTexts();

async function shownText(page: Page, view: string): Promise<string> {
  return [await page.getByTestId(view).innerText(), ...(await toasts(page))].join('\n');
}

/** ChatGPT Desktop as an AppImage in ~/Applications, playing the program `body`. */
function placeChatGpt(f: DesktopFixture, body: string): void {
  const applications = join(f.home, 'Applications');
  mkdirSync(applications, { recursive: true });
  const program = join(applications, 'ChatGPT.AppImage');
  writeFileSync(program, `#!/bin/sh\n${body}`);
  chmodSync(program, 0o755);
}

async function shoot(page: Page, name: string, language: PageLanguage): Promise<void> {
  mkdirSync(resultsFolder, { recursive: true });
  await page.screenshot({ path: join(resultsFolder, `toolbox-pairing-${name}-960x640-${language}.png`) });
}

async function launchChatGpt(page: Page): Promise<void> {
  await page.getByTestId('toolbox-launch-codex-desktop').click();
  const dialog = page.getByTestId('toolbox-launch-dialog');
  await dialog.waitFor();
  await expect.poll(() => page.getByTestId('toolbox-directory').inputValue(), { timeout: 15_000 }).not.toBe('');
  await page.getByTestId('toolbox-launch-confirm').click();
  await dialog.waitFor({ state: 'detached', timeout: 15_000 });
}

/** Waits until the toasts shown so far have faded, so the next one counted is the next action's. */
async function waitForToastsToFade(page: Page): Promise<void> {
  await expect.poll(() => page.locator('.vp-toast').count(), { timeout: 15_000 }).toBe(0);
}

describe.each(['en', 'zh-CN', 'zh-TW'] as const)('what the window says happened, in %s', (language) => {
  const said = words[language];

  it('a client that ends at once is told as a failure with its code and reason; one that runs on as started; an install opens the download page and says so', async (context) => {
    const f = await startJourneyFixture(session, context);
    if (!f) return;
    placeChatGpt(f, "echo 'fatal: cannot start' >&2\nexit 3\n");
    await signInProgram(f);
    const { page } = await openSmallPage(session, f, language);
    await openRoute(page, 'toolbox');
    await page.getByTestId('toolbox-launch-codex-desktop').waitFor({ timeout: 15_000 });

    await launchChatGpt(page);
    await expect.poll(() => toasts(page), { timeout: 15_000 }).toContain(said.launchFailed);
    expect(await page.getByTestId('toolbox-view').locator('.vp-alert-danger').innerText()).toBe(said.launchFailed);
    await shoot(page, 'launch-failed', language);
    expect(await shownText(page, 'toolbox-view')).not.toContain(said.launched);
    expect((await shownText(page, 'toolbox-view')).match(wrongWords[language])).toBeNull();

    // The same client once it starts and stays up past the moment it is watched.
    placeChatGpt(f, 'sleep 3\n');
    await waitForToastsToFade(page);
    await launchChatGpt(page);
    await expect.poll(() => toasts(page), { timeout: 15_000 }).toEqual([said.launched]);
    expect(await page.getByTestId('toolbox-view').locator('.vp-alert-danger').count()).toBe(0);

    // Claude Desktop is not installed: its install opens the vendor's page, and the button says so.
    await page.getByTestId('toolbox-install-claude-desktop').click();
    const confirm = page.getByTestId('toolbox-confirm-confirm');
    await confirm.waitFor({ timeout: 15_000 });
    expect(await confirm.innerText()).toBe(said.openDownloadPage);
    // The hint is said once in the confirmation, with its stop.
    const confirmText = await page.getByTestId('toolbox-confirm').innerText();
    expect(confirmText).toContain(said.hint);
    expect(confirmText.split(said.once)).toHaveLength(2);
    await shoot(page, 'install-confirm', language);
    const seen = f.opener.opened().length;
    await confirm.click();
    expect(await f.opener.waitForOpened(seen)).toBe(downloadPage);
    const result = page.getByTestId('toolbox-result');
    await result.waitFor({ timeout: 15_000 });
    expect(await result.locator('.vp-card-title').innerText()).toBe(said.opened);
    // Said once, in one wording: no output line repeats the card's title.
    expect((await result.innerText()).split(said.once)).toHaveLength(2);
    expect(await page.getByTestId('toolbox-result-output').count()).toBe(0);
    expect((await shownText(page, 'toolbox-view')).match(wrongWords[language])).toBeNull();
    await waitForToastsToFade(page);
    await result.scrollIntoViewIfNeeded();
    await shoot(page, 'install-result', language);
  });

  it('a sign-in refused in the browser is said in words, with the way to start again', async (context) => {
    const scenario = readScenario('standard');
    scenario.pairings = [
      {
        user: 'ada@example.test',
        userCode: 'DENY-0001',
        expiresIn: 600,
        pollInterval: 1,
        polls: ['pending', { status: 'DESKTOP_FLOW_DENIED', reason: 'DESKTOP_FLOW_DENIED' }],
      },
    ];
    const f = await startJourneyFixture(session, context, { scenario });
    if (!f) return;
    const page = await openSignInPage(f, language);
    await page.getByTestId('pairing-start').click();
    expect(await page.getByTestId('pairing-code').innerText()).toBe('DENY-0001');
    const status = page.getByTestId('pairing-status');
    await expect.poll(() => status.getAttribute('data-phase'), { timeout: 15_000 }).toBe('denied');
    expect(await status.innerText()).toBe(said.denied);
    await page.getByTestId('pairing-restart').waitFor();
    await shoot(page, 'pairing-denied', language);
    expect((await shownText(page, 'signin-view')).match(wrongWords[language])).toBeNull();
    expect(await f.invoke('current_session')).toBeNull();
  });
});

/** The sign-in page in `language` at the smallest window. */
async function openSignInPage(f: DesktopFixture, language: PageLanguage): Promise<Page> {
  const context = await session.browser.newContext({ viewport: { width: 960, height: 640 } });
  await context.addInitScript((chosen) => window.localStorage.setItem('glenvar-language', chosen), language);
  const page = await context.newPage();
  await page.goto(f.program.url);
  await page.getByTestId('signin-view').waitFor({ timeout: 15_000 });
  return page;
}
