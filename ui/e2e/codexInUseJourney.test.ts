// A Codex session open while the user synchronizes the history, in each language at the smallest
// window, against the real program: the sync's dialog names the program that holds Codex's files,
// the sync refuses with the reason in the page's language and changes nothing, and once that
// program has ended "Check again" says nothing holds them and the sync works. Another program that
// holds the file (python3) is named as what it is, and the page never asks to close Codex then.
// Each holder is a process of its name in a PID namespace of the program's own, holding the session
// file open, so no other program on the machine is taken for it.
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it, type TestContext } from 'vitest';
import { layOutCodexHome, openCodexHistoryPage, processStandInPerJourney, rolloutOf, shoot } from './support/codexHistory';
import { journeyHooks, startJourneyFixture } from './support/journeyHooks';
import type { PageLanguage } from './support/journeyPage';
import { cannotRunHere } from './support/skips';
import { canUsePidNamespace } from './support/processStandIn';

const session = journeyHooks();
const makeStandIn = processStandInPerJourney();

const rollout = rolloutOf('t1');

interface Words {
  language: PageLanguage;
  inUse: (pid: string) => string;
  notInUse: string;
  refused: (pid: string) => string;
  checkAgain: string;
  synced: string;
  otherInUse: (pid: string) => string;
  otherRefused: (pid: string) => string;
  closeCodex: string;
}

const shownSession = `~/.codex/${rollout}`;
const languages: Words[] = [
  {
    language: 'en',
    inUse: (pid) => `Codex is in use: codex (${pid}). Close it before you go on.`,
    notInUse: "No program holds Codex's files open.",
    refused: (pid) => `codex (process ${pid}) has ${shownSession} open. Close Codex, then synchronize again.`,
    checkAgain: 'Check again',
    synced: 'Historical sessions synchronized.',
    otherInUse: (pid) => `Codex's files are open in python3 (${pid}). Close it before you go on.`,
    otherRefused: (pid) => `python3 (process ${pid}) has ${shownSession} open. Close that program, then synchronize again.`,
    closeCodex: 'Close Codex',
  },
  {
    language: 'zh-CN',
    inUse: (pid) => `Codex 正在使用中：codex（${pid}）。请先关闭它再继续。`,
    notInUse: '没有程序打开着 Codex 的文件。',
    refused: (pid) => `codex（进程 ${pid}）正在使用 ${shownSession}。请先关闭 Codex，再重新同步。`,
    checkAgain: '重新检查',
    synced: '历史会话同步完成。',
    otherInUse: (pid) => `Codex 的文件正被以下程序打开：python3（${pid}）。请先将其关闭再继续。`,
    otherRefused: (pid) => `python3（进程 ${pid}）正在使用 ${shownSession}。请先关闭该程序，再重新同步。`,
    closeCodex: '关闭 Codex',
  },
  {
    language: 'zh-TW',
    inUse: (pid) => `Codex 正在使用中：codex（${pid}）。請先關閉它再繼續。`,
    notInUse: '沒有程式開著 Codex 的檔案。',
    refused: (pid) => `codex（處理程序 ${pid}）正在使用 ${shownSession}。請先關閉 Codex，再重新同步。`,
    checkAgain: '重新檢查',
    synced: '歷史對話同步完成。',
    otherInUse: (pid) => `Codex 的檔案正被以下程式開啟：python3（${pid}）。請先將其關閉再繼續。`,
    otherRefused: (pid) => `python3（處理程序 ${pid}）正在使用 ${shownSession}。請先關閉該程式，再重新同步。`,
    closeCodex: '關閉 Codex',
  },
];

describe('the Codex history page while Codex holds a session open', () => {
  it.for(languages)(
    'in $language names the holder, refuses the sync and changes nothing, then syncs once it has ended',
    async (words: Words, context: TestContext) => {
      if (!canUsePidNamespace()) cannotRunHere(context, 'Codex is stood in for in a PID namespace of the program, which needs root');
      const standIn = makeStandIn('codex');
      const f = await startJourneyFixture(session, context, { innerWrapper: standIn.wrapper });
      const codexHome = join(f.home, '.codex');
      const before = layOutCodexHome(codexHome, { ids: ['t1'], hasUserEvent: 1 })[rollout];
      writeFileSync(standIn.flag, join(codexHome, rollout));
      await expect.poll(() => existsSync(`${standIn.flag}.started`), { timeout: 10_000 }).toBe(true);
      const pid = readFileSync(`${standIn.flag}.started`, 'utf8').trim();

      const page = await openCodexHistoryPage(session, f, words.language);

      // The dialog names the program that holds the session file.
      await page.getByTestId('history-sync').click();
      const dialog = page.getByTestId('history-sync-dialog');
      await dialog.waitFor();
      const holders = dialog.getByTestId('history-holders-status');
      await expect.poll(() => holders.innerText(), { timeout: 10_000 }).toBe(words.inUse(pid));
      await shoot(page, `codex-in-use-dialog-${words.language}`);

      // The sync refuses in the page's language and changes nothing.
      await page.getByTestId('history-sync-dialog-confirm').click();
      await expect.poll(() => page.getByTestId('history-error').innerText(), { timeout: 30_000 }).toContain(words.refused(pid));
      await expect.poll(() => page.locator('.vp-toast').allInnerTexts(), { timeout: 10_000 }).toEqual(
        expect.arrayContaining([expect.stringContaining(words.refused(pid))]),
      );
      await shoot(page, `codex-in-use-refused-${words.language}`);
      expect(readFileSync(join(codexHome, rollout), 'utf8')).toBe(before);
      expect(existsSync(join(codexHome, 'backups_state'))).toBe(false);

      // Codex ends; asked again, the dialog says nothing holds its files, and the sync works.
      await page.getByTestId('history-sync').click();
      await dialog.waitFor();
      await expect.poll(() => holders.innerText(), { timeout: 10_000 }).toBe(words.inUse(pid));
      writeFileSync(`${standIn.flag}.stop`, '');
      await expect.poll(() => existsSync(`${standIn.flag}.stopped`), { timeout: 10_000 }).toBe(true);
      await dialog.getByTestId('history-desktop-status').getByRole('button', { name: words.checkAgain, exact: true }).click();
      await expect.poll(() => holders.innerText(), { timeout: 10_000 }).toBe(words.notInUse);
      await shoot(page, `codex-in-use-ended-${words.language}`);

      await page.getByTestId('history-sync-dialog-confirm').click();
      await expect.poll(() => page.getByTestId('history-result-status').innerText(), { timeout: 30_000 }).toBe(words.synced);
      const now = readFileSync(join(codexHome, rollout), 'utf8');
      expect(now.split('\n')[0]).toContain('"model_provider":"morvale"');
      expect(now.slice(now.indexOf('\n'))).toBe(before.slice(before.indexOf('\n')));
      await shoot(page, `codex-in-use-synced-${words.language}`);
      await page.context().close();
    },
  );
});

describe('the Codex history page while another program holds a session open', () => {
  it.for(languages)(
    'in $language names that program as what it is, never asks to close Codex, and refuses the sync',
    async (words: Words, context: TestContext) => {
      if (!canUsePidNamespace()) cannotRunHere(context, 'the program is stood in for in a PID namespace of the program, which needs root');
      const standIn = makeStandIn('python3');
      const f = await startJourneyFixture(session, context, { innerWrapper: standIn.wrapper });
      const codexHome = join(f.home, '.codex');
      const before = layOutCodexHome(codexHome, { ids: ['t1'], hasUserEvent: 1 })[rollout];
      writeFileSync(standIn.flag, join(codexHome, rollout));
      await expect.poll(() => existsSync(`${standIn.flag}.started`), { timeout: 10_000 }).toBe(true);
      const pid = readFileSync(`${standIn.flag}.started`, 'utf8').trim();

      const page = await openCodexHistoryPage(session, f, words.language);
      await page.getByTestId('history-sync').click();
      const dialog = page.getByTestId('history-sync-dialog');
      await dialog.waitFor();
      const holders = dialog.getByTestId('history-holders-status');
      await expect.poll(() => holders.innerText(), { timeout: 10_000 }).toBe(words.otherInUse(pid));
      expect(await dialog.innerText()).not.toContain(words.closeCodex);
      await shoot(page, `other-in-use-dialog-${words.language}`);

      await page.getByTestId('history-sync-dialog-confirm').click();
      const error = page.getByTestId('history-error');
      await expect.poll(() => error.innerText(), { timeout: 30_000 }).toContain(words.otherRefused(pid));
      expect(await error.innerText()).not.toContain(words.closeCodex);
      await expect.poll(() => page.locator('.vp-toast').allInnerTexts(), { timeout: 10_000 }).toEqual(
        expect.arrayContaining([expect.stringContaining(words.otherRefused(pid))]),
      );
      await shoot(page, `other-in-use-refused-${words.language}`);
      expect(readFileSync(join(codexHome, rollout), 'utf8')).toBe(before);
      expect(existsSync(join(codexHome, 'backups_state'))).toBe(false);
      await page.context().close();
    },
  );
});
