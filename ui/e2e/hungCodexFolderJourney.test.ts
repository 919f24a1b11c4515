// Codex's session folder on a mount that never answers, in each language at the smallest window,
// against the real program: the history page says which folder does not answer instead of hanging,
// the sync dialog's status line says who holds Codex's files cannot be told, asking again and
// inspecting again each answer naming the folder, and the page stays usable. The mount lives in a
// mount namespace of the program's own and goes with it.
import { join } from 'node:path';
import type { Locator, Page, Response } from 'playwright-core';
import { describe, expect, it, type TestContext } from 'vitest';
import { layOutCodexHome, openCodexHistoryPage, shoot } from './support/codexHistory';
import { hungMountWrapper, mountsOn, whyNoHungMount } from './support/hungMount';
import { journeyHooks, startJourneyFixture } from './support/journeyHooks';
import { openRoute, type PageLanguage } from './support/journeyPage';

const session = journeyHooks();

const shownFolder = '~/.codex/sessions';

interface Words {
  language: PageLanguage;
  inspectRefused: string;
  statusNotAnswering: string;
  checkAgain: string;
}

const languages: Words[] = [
  {
    language: 'en',
    inspectRefused: `${shownFolder} does not answer (its file system is not responding): nothing was read or changed. Try again once it answers.`,
    statusNotAnswering: `${shownFolder} does not answer (its file system is not responding): which programs hold Codex's files open cannot be told. Check again once it answers.`,
    checkAgain: 'Check again',
  },
  {
    language: 'zh-CN',
    inspectRefused: `${shownFolder} 没有响应（其文件系统无应答）：未读取或更改任何内容。请在它恢复响应后重试。`,
    statusNotAnswering: `${shownFolder} 没有响应（其文件系统无应答）：无法判断哪些程序打开着 Codex 的文件。待其恢复响应后再检查一次。`,
    checkAgain: '重新检查',
  },
  {
    language: 'zh-TW',
    inspectRefused: `${shownFolder} 沒有回應（其檔案系統無應答）：未讀取或變更任何內容。請在它恢復回應後重試。`,
    statusNotAnswering: `${shownFolder} 沒有回應（其檔案系統無應答）：無法判斷哪些程式開著 Codex 的檔案。待其恢復回應後再檢查一次。`,
    checkAgain: '重新檢查',
  },
];

/** The answer to the page's next call of `command`, to be awaited once the click that asks it is made. */
const nextAnswer = (page: Page, command: string): Promise<Response> =>
  page.waitForResponse((response) => response.url().includes(`/ipc/invoke/${command}`), { timeout: 30_000 });

/**
 * How many pixels the status line's "Check again" button, or the label drawn in it, runs past the
 * box that holds it: 0 when the label sits inside the button and the button inside the line.
 */
const checkButtonOverrun = (status: Locator): Promise<number> =>
  status.evaluate((line) => {
    const button = line.querySelector('[data-testid="history-desktop-check"]');
    if (!button) return Number.POSITIVE_INFINITY;
    const label = document.createRange();
    label.selectNodeContents(button);
    const labelRight = label.getBoundingClientRect().right;
    const buttonRight = button.getBoundingClientRect().right;
    const lineStyle = getComputedStyle(line);
    const lineRight = line.getBoundingClientRect().right - parseFloat(lineStyle.paddingRight) - parseFloat(lineStyle.borderRightWidth);
    return Math.max(0, labelRight - buttonRight, buttonRight - lineRight);
  });

describe('the Codex history page while the Codex session folder does not answer', () => {
  it.for(languages)(
    'in $language names the folder in the status line and when inspecting, and stays usable',
    async (words: Words, context: TestContext) => {
      const why = whyNoHungMount();
      if (why !== null) context.skip(why);
      const f = await startJourneyFixture(session, context, { innerWrapper: hungMountWrapper('.codex/sessions') });
      const sessions = join(f.home, '.codex', 'sessions');
      // Seen from here the folder is a plain one; inside the program's namespace it is the hung mount over it.
      layOutCodexHome(join(f.home, '.codex'), { ids: ['t1'], hasUserEvent: 1 });

      // The inspection the page makes when it opens answers, naming the folder, in the page's language.
      const page = await openCodexHistoryPage(session, f, words.language);
      const error = page.getByTestId('history-error');
      await expect.poll(async () => (await error.innerText()).trim(), { timeout: 15_000 }).toBe(words.inspectRefused);
      expect(await page.getByTestId('history-diagnostics').count()).toBe(0);
      await shoot(page, `hung-codex-folder-opened-${words.language}`);

      // The sync dialog's status line: who holds Codex's files cannot be told, and why.
      await page.getByTestId('history-sync').click();
      const dialog = page.getByTestId('history-sync-dialog');
      await dialog.waitFor();
      const status = dialog.getByTestId('history-desktop-status');
      const notAnswering = status.getByTestId('history-folder-not-answering');
      await expect.poll(() => notAnswering.innerText(), { timeout: 15_000 }).toBe(words.statusNotAnswering);
      expect(await status.getByTestId('history-holders-status').count()).toBe(0);
      // The long text beside it does not squeeze the button until its label runs out of it.
      expect(await checkButtonOverrun(status)).toBeLessThanOrEqual(0.5);
      await shoot(page, `hung-codex-folder-status-${words.language}`);

      // Asked again, the check answers again the same, and the dialog can still be closed.
      const checked = nextAnswer(page, 'codex_desktop_running');
      await status.getByRole('button', { name: words.checkAgain, exact: true }).click();
      expect((await checked).status()).toBe(200);
      await expect.poll(() => notAnswering.innerText(), { timeout: 15_000 }).toBe(words.statusNotAnswering);
      await expect.poll(() => status.getAttribute('data-state'), { timeout: 15_000 }).not.toBe('checking');
      await dialog.getByTestId('history-sync-dialog-cancel').click();
      await dialog.waitFor({ state: 'detached' });

      // Inspecting again refuses again, naming the folder, and frees the page for the next action.
      const inspected = nextAnswer(page, 'inspect_codex_history');
      await page.getByTestId('history-inspect').click();
      const refusal = await inspected;
      expect(refusal.status()).not.toBe(200);
      expect(await refusal.text()).toContain(shownFolder);
      await expect.poll(() => page.getByTestId('history-inspect').isEnabled(), { timeout: 15_000 }).toBe(true);
      expect((await error.innerText()).trim()).toBe(words.inspectRefused);
      await shoot(page, `hung-codex-folder-inspected-${words.language}`);

      // Away and back: the page is drawn again and says the same.
      await openRoute(page, 'overview');
      await page.getByTestId('overview-view').waitFor({ timeout: 15_000 });
      const reinspected = nextAnswer(page, 'inspect_codex_history');
      await openRoute(page, 'codex');
      expect(await (await reinspected).text()).toContain(shownFolder);
      await expect.poll(() => page.getByTestId('history-sync').isEnabled(), { timeout: 15_000 }).toBe(true);
      await expect.poll(async () => (await error.innerText()).trim(), { timeout: 15_000 }).toBe(words.inspectRefused);
      await page.context().close();

      // The mount went with the program's namespace.
      await f.stop();
      session.fixture = null;
      expect(mountsOn(sessions)).toEqual([]);
    },
  );
});
