// What the history page says a sync did, in each language at the smallest window, against the real
// program: a sync that one linked session file stopped is said as stopped, never as synchronized,
// with the link among the skipped files and every row as it was; the sync after it, with the link
// gone, counts rows and files apart and shows its backup's path with no folder name split; a sync
// that finds nothing to change says so and adds no backup, also with no global state (none is
// made); a sync that moves only a row says so of the rows.
import { existsSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Locator } from 'playwright-core';
import { describe, expect, it, type TestContext } from 'vitest';
import { layOutCodexHome, openCodexHistoryPage, rolloutOf, shoot, toasts } from './support/codexHistory';
import { sqlite } from './support/localFiles';
import { journeyHooks, startJourneyFixture } from './support/journeyHooks';
import type { PageLanguage } from './support/journeyPage';

const session = journeyHooks();

const linked = rolloutOf('linked');
const shownLink = `~/.codex/${linked}`;

interface Words {
  language: PageLanguage;
  stopped: string;
  stoppedWhy: string;
  skipped: string[];
  counts: (rows: number, files: number) => string;
  synced: string;
  unchanged: string;
  unchangedWhy: string;
  rowsSynced: string;
  rowsSyncedWhy: string;
}

const languages: Words[] = [
  {
    language: 'en',
    stopped: 'Stopped at a link',
    stoppedWhy: `Synchronization stopped before any session file was rewritten: ${shownLink} is a link, and the sync never follows one. The conversations of the files it left kept their rows as they were: see the result below.`,
    skipped: ['Skipped files: 1', `${shownLink}: it is a link, never followed: the sync stopped here`],
    counts: (rows, files) => `Database rows changed: ${rows}. Session files rewritten: ${files}.`,
    synced: 'Historical sessions synchronized.',
    unchanged: 'Nothing changed',
    unchangedWhy: 'Nothing was changed: no conversation needed moving to morvale.',
    rowsSynced: 'Database rows synchronized',
    rowsSyncedWhy: "The conversations' database rows now name morvale; no session file needed rewriting.",
  },
  {
    language: 'zh-CN',
    stopped: '在链接处停止',
    stoppedWhy: `同步在改写任何会话文件之前停止：${shownLink} 是链接，同步从不跟随链接。未改写的文件所属的会话，其数据库行保持原样，详见下方结果。`,
    skipped: ['跳过的文件：1', `${shownLink}：是链接，不会跟随：同步在此停止`],
    counts: (rows, files) => `已更改的数据库行：${rows}。已改写的会话文件：${files}。`,
    synced: '历史会话同步完成。',
    unchanged: '未做任何更改',
    unchangedWhy: '未做任何更改：没有需要移到 morvale 的会话。',
    rowsSynced: '数据库行已同步',
    rowsSyncedWhy: '会话的数据库行现已指向 morvale；没有需要改写的会话文件。',
  },
  {
    language: 'zh-TW',
    stopped: '在連結處停止',
    stoppedWhy: `同步在改寫任何對話檔案之前停止：${shownLink} 是連結，同步從不跟隨連結。未改寫的檔案所屬的對話，其資料庫列維持原樣，詳見下方結果。`,
    skipped: ['略過的檔案：1', `${shownLink}：是連結，不會跟隨：同步在此停止`],
    counts: (rows, files) => `已變更的資料庫列：${rows}。已改寫的對話檔案：${files}。`,
    synced: '歷史對話同步完成。',
    unchanged: '未做任何變更',
    unchangedWhy: '未做任何變更：沒有需要移到 morvale 的對話。',
    rowsSynced: '資料庫列已同步',
    rowsSyncedWhy: '對話的資料庫列現已指向 morvale；沒有需要改寫的對話檔案。',
  },
];

async function synchronize(card: Locator, badge: string): Promise<void> {
  const page = card.page();
  await page.getByTestId('history-sync').click();
  await page.getByTestId('history-sync-dialog').waitFor();
  await page.getByTestId('history-sync-dialog-confirm').click();
  await expect.poll(() => card.getByTestId('history-result-status').innerText(), { timeout: 30_000 }).toBe(badge);
}

/** As synchronize, once the sync's own answer is in: the badge may already say what the last sync did. */
async function synchronizeAnswered(card: Locator, badge: string): Promise<void> {
  const page = card.page();
  const answered = page.waitForResponse((response) => response.url().includes('/ipc/invoke/sync_codex_history'), { timeout: 60_000 });
  await page.getByTestId('history-sync').click();
  await page.getByTestId('history-sync-dialog').waitFor();
  await page.getByTestId('history-sync-dialog-confirm').click();
  expect((await answered).status()).toBe(200);
  await expect.poll(() => card.getByTestId('history-result-status').innerText(), { timeout: 30_000 }).toBe(badge);
  await expect.poll(() => page.getByTestId('history-sync').isEnabled(), { timeout: 30_000 }).toBe(true);
}

/** The lines a laid-out element takes: one box per line its text fills. */
const lineCount = (element: Locator) => element.evaluate((node) => node.getClientRects().length);

describe('what the page says a history sync did', () => {
  it.for(languages)(
    'in $language: stopped at a link, then synchronized, then nothing to change',
    async (words: Words, context: TestContext) => {
      const f = await startJourneyFixture(session, context);
      const codexHome = join(f.home, '.codex');
      const before = layOutCodexHome(codexHome, { ids: ['t1', 't2'], hasUserEvent: 1 });
      // As Codex leaves it: the sync finds nothing to add to the workspace.
      writeFileSync(
        join(codexHome, '.codex-global-state.json'),
        '{"active-workspace-roots":[],"electron-saved-workspace-roots":[],"electron-workspace-root-labels":[],"project-order":[]}',
      );
      writeFileSync(join(f.home, 'elsewhere.jsonl'), '{"type":"session_meta","payload":{"model_provider":"openai"}}\n');
      symlinkSync(join(f.home, 'elsewhere.jsonl'), join(codexHome, linked));
      const rows = () => sqlite(join(codexHome, 'state_5.sqlite'), 'SELECT id, model_provider FROM threads ORDER BY id;');
      const rowsBefore = rows();
      const page = await openCodexHistoryPage(session, f, words.language);
      const card = page.getByTestId('history-result');

      // One linked session file: nothing rewritten, no row moved, and the page says it stopped.
      await synchronize(card, words.stopped);
      expect(await card.getByTestId('history-result-reason').innerText()).toBe(words.stoppedWhy);
      expect(await card.getByTestId('history-result-summary').innerText()).toBe(words.counts(0, 0));
      expect((await card.getByTestId('history-result-skipped').innerText()).split('\n')).toEqual(words.skipped);
      const stoppedText = await card.innerText();
      expect(stoppedText).not.toContain(words.synced);
      expect(stoppedText).not.toContain('Links are not allowed');
      expect(await card.getByTestId('history-result-safety-backup').count()).toBe(0);
      await expect.poll(() => toasts(page), { timeout: 10_000 }).toEqual(expect.arrayContaining([words.stoppedWhy]));
      expect(rows()).toBe(rowsBefore);
      for (const [relative, text] of Object.entries(before)) expect(readFileSync(join(codexHome, relative), 'utf8')).toBe(text);
      expect(await page.getByTestId('history-backup').count()).toBe(0);
      await card.evaluate((element) => element.scrollIntoView({ block: 'start' }));
      await shoot(page, `codex-history-stopped-at-link-${words.language}`);
      await card.getByTestId('history-result-skipped').evaluate((element) => element.scrollIntoView({ block: 'start' }));
      await shoot(page, `codex-history-stopped-at-link-listed-${words.language}`);

      // The link gone, the sync moves both conversations, rows and files counted apart.
      rmSync(join(codexHome, linked));
      await synchronize(card, words.synced);
      expect(await card.getByTestId('history-result-summary').innerText()).toBe(words.counts(2, 2));
      expect(rows()).toBe('t1|morvale\nt2|morvale');
      // The backup's path breaks only after a "/": no folder name or id is split across lines.
      const path = card.getByTestId('history-result-backup-path');
      expect(await path.innerText()).toContain('/.codex/backups_state/provider-sync/restore-');
      for (const piece of await path.locator('.vp-path-part').all()) expect(await lineCount(piece)).toBe(1);
      await expect.poll(() => page.getByTestId('history-backup').count(), { timeout: 15_000 }).toBe(1);
      await card.getByTestId('history-result-safety-backup').evaluate((element) => element.scrollIntoView({ block: 'center' }));
      await shoot(page, `codex-history-synced-counts-${words.language}`);

      // Nothing left to move: said as such, and no new backup.
      await synchronize(card, words.unchanged);
      expect(await card.getByTestId('history-result-reason').innerText()).toBe(words.unchangedWhy);
      expect(await card.getByTestId('history-result-summary').innerText()).toBe(words.counts(0, 0));
      expect(await card.getByTestId('history-result-safety-backup').count()).toBe(0);
      await expect.poll(() => page.getByTestId('history-backup').count(), { timeout: 15_000 }).toBe(1);
      await card.evaluate((element) => element.scrollIntoView({ block: 'start' }));
      await shoot(page, `codex-history-nothing-changed-${words.language}`);

      // No global state and nothing to move: none is made, nothing is said to change, no backup is kept.
      const globalState = join(codexHome, '.codex-global-state.json');
      rmSync(globalState);
      await synchronizeAnswered(card, words.unchanged);
      expect(await card.getByTestId('history-result-reason').innerText()).toBe(words.unchangedWhy);
      expect(existsSync(globalState)).toBe(false);
      expect(existsSync(`${globalState}.bak`)).toBe(false);
      expect(await card.getByTestId('history-result-safety-backup').count()).toBe(0);
      await expect.poll(() => page.getByTestId('history-backup').count(), { timeout: 15_000 }).toBe(1);

      // Only a row to move (its file names the provider already): said of the rows, never of the sessions.
      sqlite(join(codexHome, 'state_5.sqlite'), "UPDATE threads SET model_provider = 'openai' WHERE id = 't1';");
      await synchronizeAnswered(card, words.rowsSynced);
      expect(await card.getByTestId('history-result-summary').innerText()).toBe(words.counts(1, 0));
      expect(await card.innerText()).not.toContain(words.synced);
      await expect.poll(() => toasts(page), { timeout: 10_000 }).toEqual(expect.arrayContaining([words.rowsSyncedWhy]));
      expect(rows()).toBe('t1|morvale\nt2|morvale');
      await expect.poll(() => page.getByTestId('history-backup').count(), { timeout: 15_000 }).toBe(2);
      await card.evaluate((element) => element.scrollIntoView({ block: 'start' }));
      await shoot(page, `codex-history-rows-synced-${words.language}`);
      await page.context().close();
    },
  );
});
