// A history sync that leaves problems, then a restore that Codex refuses, in each language at the
// smallest window against the real program: the sync's card, toast and alert give one count, each
// problem counted once and the count that of the lines it lists; the restore, refused while Codex
// holds a session file open, leaves a lasting alert naming the program, its id and the file, and no
// card that tells the earlier sync as the state of the history. Codex is a process of its name in
// a PID namespace of the program's own, so no other program on the machine is taken for it.
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import { join } from 'node:path';
import { describe, expect, it, type TestContext } from 'vitest';
import { layOutCodexHome, openCodexHistoryPage, processStandInPerJourney, rolloutOf, shoot, toasts } from './support/codexHistory';
import { journeyHooks, startJourneyFixture } from './support/journeyHooks';
import type { PageLanguage } from './support/journeyPage';
import { canUsePidNamespace } from './support/processStandIn';
import { cannotRunHere } from './support/skips';

const session = journeyHooks();
const makeStandIn = processStandInPerJourney();

const rollout = rolloutOf('t1');
const shownSession = `~/.codex/${rollout}`;

interface Words {
  language: PageLanguage;
  badge: string;
  problems: (count: number) => string;
  skipped: string[];
  refused: (pid: string) => string;
}

const languages: Words[] = [
  {
    language: 'en',
    badge: 'Synchronized with problems',
    problems: (count) => `Historical sessions synchronized, but ${count} problems need a look: see the result below.`,
    skipped: ['Skipped files: 2', `~/.codex/${rolloutOf('f1')}: it is not a regular file`, `~/.codex/${rolloutOf('f2')}: it is not a regular file`],
    refused: (pid) => `codex (process ${pid}) has ${shownSession} open. Close Codex, then restore again.`,
  },
  {
    language: 'zh-CN',
    badge: '已同步，但有问题',
    problems: (count) => `历史会话已同步，但有 ${count} 个问题需要查看，详见下方结果。`,
    skipped: ['跳过的文件：2', `~/.codex/${rolloutOf('f1')}：不是普通文件`, `~/.codex/${rolloutOf('f2')}：不是普通文件`],
    refused: (pid) => `codex（进程 ${pid}）正在使用 ${shownSession}。请先关闭 Codex，再重新恢复。`,
  },
  {
    language: 'zh-TW',
    badge: '已同步，但有問題',
    problems: (count) => `歷史對話已同步，但有 ${count} 個問題需要查看，詳見下方結果。`,
    skipped: ['略過的檔案：2', `~/.codex/${rolloutOf('f1')}：不是一般檔案`, `~/.codex/${rolloutOf('f2')}：不是一般檔案`],
    refused: (pid) => `codex（處理程序 ${pid}）正在使用 ${shownSession}。請先關閉 Codex，再重新還原。`,
  },
];

describe('a Codex history sync with problems, then a restore Codex refuses', () => {
  it.for(languages)(
    'in $language counts each problem once and leaves the refusal in a lasting alert',
    async (words: Words, context: TestContext) => {
      if (!canUsePidNamespace()) cannotRunHere(context, 'Codex is stood in for in a PID namespace of the program, which needs root');
      const standIn = makeStandIn('codex');
      const f = await startJourneyFixture(session, context, { innerWrapper: standIn.wrapper });
      const codexHome = join(f.home, '.codex');
      layOutCodexHome(codexHome, { ids: ['t1', 't2'], hasUserEvent: 0 });
      // Two session files that are no files (the sync skips each and names it), and a second
      // database that is none (a problem of another kind).
      for (const name of ['f1', 'f2']) expect(spawnSync('mkfifo', [join(codexHome, rolloutOf(name))]).status).toBe(0);
      writeFileSync(join(codexHome, 'history.sqlite'), 'not a database\n');
      const page = await openCodexHistoryPage(session, f, words.language);

      await page.getByTestId('history-sync').click();
      await page.getByTestId('history-sync-dialog').waitFor();
      await page.getByTestId('history-sync-dialog-confirm').click();
      const card = page.getByTestId('history-result');
      await expect.poll(() => card.getByTestId('history-result-status').innerText(), { timeout: 30_000 }).toBe(words.badge);
      // Each skipped file named once, with why: in the list, not again among the warnings.
      // (in the order the folder lists them)
      const [heading, ...files] = (await card.getByTestId('history-result-skipped').innerText()).split('\n');
      expect([heading, ...files.sort()]).toEqual(words.skipped);
      expect((await card.innerText()).split(rolloutOf('f1')).length - 1).toBe(1);
      // Every line the card lists is a problem, each counted once.
      const lines = (await card.getByTestId('history-result-warning').count()) + 2;
      expect(lines).toBeGreaterThanOrEqual(3);
      expect(await card.getByTestId('history-result-reason').innerText()).toBe(words.problems(lines));
      await expect.poll(() => toasts(page), { timeout: 10_000 }).toEqual(expect.arrayContaining([words.problems(lines)]));
      await card.evaluate((element) => element.scrollIntoView({ block: 'start' }));
      await shoot(page, `codex-history-problems-${words.language}`);
      await card.getByTestId('history-result-skipped').evaluate((element) => element.scrollIntoView({ block: 'start' }));
      await shoot(page, `codex-history-problems-listed-${words.language}`);

      // Codex opens a session; the restore is refused, and the page says so until the next run.
      writeFileSync(standIn.flag, join(codexHome, rollout));
      await expect.poll(() => existsSync(`${standIn.flag}.started`), { timeout: 10_000 }).toBe(true);
      const pid = readFileSync(`${standIn.flag}.started`, 'utf8').trim();
      const before = readFileSync(join(codexHome, rollout), 'utf8');
      const backups = page.getByTestId('history-backups');
      await expect.poll(() => backups.getByTestId('history-restore').count(), { timeout: 15_000 }).toBe(1);
      await backups.getByTestId('history-restore').click();
      await page.getByTestId('history-restore-dialog').waitFor();
      await page.getByTestId('history-restore-dialog-confirm').click();
      const alert = page.getByTestId('history-error');
      await expect.poll(() => alert.isVisible().then((shown) => (shown ? alert.innerText() : '')), { timeout: 30_000 }).toContain(words.refused(pid));
      expect(await page.getByTestId('history-result').count()).toBe(0);
      const view = await page.locator('[data-view="historyManager"]').innerText();
      expect(view).not.toContain(words.badge);
      expect(view).not.toContain(words.problems(lines));
      expect(readFileSync(join(codexHome, rollout), 'utf8')).toBe(before);
      await alert.evaluate((element) => element.scrollIntoView({ block: 'start' }));
      await shoot(page, `codex-history-restore-refused-${words.language}`);
      await page.context().close();
    },
  );
});
