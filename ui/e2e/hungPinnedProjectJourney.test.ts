// A pinned project on a mount that never answers, in each language at the smallest window, against
// the real program: the history's work reaches the folder only after it has started (the program's
// first look is at Codex's own folders), so it is the stopped run the page reports. Saving the
// settings and inspecting each answer within a few seconds, naming the folder and what became of
// the work; with the project taken off the list the page inspects again as before. The mount lives
// in a mount namespace of the program's own and goes with it.
import { join } from 'node:path';
import type { Page, Response } from 'playwright-core';
import { describe, expect, it, type TestContext } from 'vitest';
import { layOutCodexHome, openCodexHistoryPage, shoot } from './support/codexHistory';
import { hungMountWrapper, mountsOn, whyNoHungMount } from './support/hungMount';
import { journeyHooks, startJourneyFixture } from './support/journeyHooks';
import type { PageLanguage } from './support/journeyPage';

const session = journeyHooks();

const shownProject = '~/projects/remote';

interface Words {
  language: PageLanguage;
  saveStopped: string;
  inspectStopped: string;
  earlier: string;
}

const languages: Words[] = [
  {
    language: 'en',
    saveStopped: `${shownProject} stopped answering during the saving of the settings (its file system is not responding): the saving of the settings was stopped. The settings may not have been saved.`,
    inspectStopped: `${shownProject} stopped answering during the inspection (its file system is not responding): the inspection was stopped. Nothing was changed.`,
    earlier: 'From an earlier inspection',
  },
  {
    language: 'zh-CN',
    saveStopped: `${shownProject} 在保存设置期间停止响应（其文件系统无应答）：保存设置已停止。设置可能未保存。`,
    inspectStopped: `${shownProject} 在检查期间停止响应（其文件系统无应答）：检查已停止。未更改任何内容。`,
    earlier: '来自较早的检查',
  },
  {
    language: 'zh-TW',
    saveStopped: `${shownProject} 在儲存設定期間停止回應（其檔案系統無應答）：儲存設定已停止。設定可能未儲存。`,
    inspectStopped: `${shownProject} 在檢查期間停止回應（其檔案系統無應答）：檢查已停止。未變更任何內容。`,
    earlier: '來自較早的檢查',
  },
];

/** The answer to the page's next call of `command`, to be awaited once the click that asks it is made. */
const nextAnswer = (page: Page, command: string): Promise<Response> =>
  page.waitForResponse((response) => response.url().includes(`/ipc/invoke/${command}`), { timeout: 60_000 });

describe('the Codex history page with a pinned project that does not answer', () => {
  it.for(languages)(
    'in $language stops the work that reached it, says so, and inspects again without it',
    // Each stopped piece of work is waited for as long as the program waits before it stops one.
    { timeout: 150_000 },
    async (words: Words, context: TestContext) => {
      const why = whyNoHungMount();
      if (why !== null) context.skip(why);
      const f = await startJourneyFixture(session, context, { innerWrapper: hungMountWrapper('projects/remote') });
      const project = join(f.home, 'projects', 'remote');
      layOutCodexHome(join(f.home, '.codex'), { ids: ['t1'], hasUserEvent: 1 });
      const page = await openCodexHistoryPage(session, f, words.language);

      // The project put on the list and saved: the save reaches the folder, is stopped, and says so.
      await page.getByTestId('pinned-input').fill(project);
      await page.getByTestId('pinned-add').click();
      const saved = nextAnswer(page, 'save_codex_history_settings');
      await page.getByTestId('history-save').click();
      const saveAnswer = await saved;
      expect(saveAnswer.status()).not.toBe(200);
      const settingsError = page.getByTestId('history-settings-error');
      await expect.poll(async () => (await settingsError.innerText()).trim(), { timeout: 15_000 }).toBe(words.saveStopped);
      await expect.poll(() => page.getByTestId('history-inspect').isEnabled(), { timeout: 15_000 }).toBe(true);
      await shoot(page, `hung-pinned-project-saved-${words.language}`);

      // Inspecting with the project still listed: stopped the same way, and nothing held after it.
      const inspected = nextAnswer(page, 'inspect_codex_history');
      await page.getByTestId('history-inspect').click();
      expect((await inspected).status()).not.toBe(200);
      const error = page.getByTestId('history-error');
      await expect.poll(async () => (await error.innerText()).trim(), { timeout: 15_000 }).toBe(words.inspectStopped);
      await expect.poll(() => page.getByTestId('history-inspect').isEnabled(), { timeout: 15_000 }).toBe(true);
      // What the cards still show is the earlier inspection's, and each says so.
      for (const card of ['history-diagnostics', 'history-providers', 'history-backups'])
        expect(await page.getByTestId(card).getByTestId('history-earlier-inspection').innerText()).toBe(words.earlier);
      await shoot(page, `hung-pinned-project-inspected-${words.language}`);

      // Taken off the list, the page inspects as before: the stopped runs left nothing in the way.
      await page.getByTestId('pinned-remove').click();
      const again = nextAnswer(page, 'inspect_codex_history');
      await page.getByTestId('history-inspect').click();
      expect((await again).status()).toBe(200);
      await expect.poll(() => error.count(), { timeout: 15_000 }).toBe(0);
      expect(await page.getByTestId('history-earlier-inspection').count()).toBe(0);
      await expect.poll(() => page.getByTestId('history-sync').isEnabled(), { timeout: 15_000 }).toBe(true);
      await shoot(page, `hung-pinned-project-cleared-${words.language}`);
      await page.context().close();

      await f.stop();
      session.fixture = null;
      expect(mountsOn(project)).toEqual([]);
    },
  );
});
