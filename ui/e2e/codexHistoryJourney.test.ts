// The Codex history page in each language at the smallest window, against the real program: the
// sync and restore dialogs ask the user to close ChatGPT Desktop and say whether it runs (nothing
// closes it), a plain sync from openai raises no warning of another provider, and a restore puts back
// each session file's first line and keeps what Codex wrote since the backup. ChatGPT Desktop is
// a process of its name in a PID namespace of the program's own, so no other program on the
// machine takes it for running.
import { appendFileSync, existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it, type TestContext } from 'vitest';
import { layOutCodexHome, openCodexHistoryPage, processStandInPerJourney, shoot, toasts } from './support/codexHistory';
import { journeyHooks, startJourneyFixture } from './support/journeyHooks';
import type { PageLanguage } from './support/journeyPage';
import { cannotRunHere } from './support/skips';
import { canUsePidNamespace } from './support/processStandIn';

const session = journeyHooks();
const makeStandIn = processStandInPerJourney();

const firstLine = (text: string) => text.slice(0, text.indexOf('\n') + 1);

interface Words {
  language: PageLanguage;
  syncTitle: string;
  syncAsk: string;
  syncButton: string;
  restoreTitle: string;
  restoreAsk: string;
  restoreButton: string;
  closed: string;
  running: string;
  checkAgain: string;
  synced: string;
  restored: string;
}

const languages: Words[] = [
  {
    language: 'en',
    syncTitle: 'Synchronize conversation history?',
    syncAsk: 'Close ChatGPT Desktop before you go on, and do not reopen it until synchronization completes: it writes the same files.',
    syncButton: 'Synchronize',
    restoreTitle: 'Restore history backup?',
    restoreAsk: 'Close ChatGPT Desktop before you go on, and do not reopen it until the restore completes: it writes the same files.',
    restoreButton: 'Restore',
    closed: 'ChatGPT Desktop is not running.',
    running: 'ChatGPT Desktop is running now. Close it before you go on.',
    checkAgain: 'Check again',
    synced: 'Historical sessions synchronized.',
    restored: 'Restored history files: 2; databases: 1.',
  },
  {
    language: 'zh-CN',
    syncTitle: '同步历史会话？',
    syncAsk: '继续之前请先关闭 ChatGPT Desktop，并在同步完成前不要重新打开：它会写入同样的文件。',
    syncButton: '同步',
    restoreTitle: '恢复历史备份？',
    restoreAsk: '继续之前请先关闭 ChatGPT Desktop，并在恢复完成前不要重新打开：它会写入同样的文件。',
    restoreButton: '恢复',
    closed: 'ChatGPT Desktop 未在运行。',
    running: 'ChatGPT Desktop 正在运行。请先关闭它再继续。',
    checkAgain: '重新检查',
    synced: '历史会话同步完成。',
    restored: '已恢复 2 个历史文件和 1 个数据库。',
  },
  {
    language: 'zh-TW',
    syncTitle: '同步歷史對話？',
    syncAsk: '繼續之前請先關閉 ChatGPT Desktop，並在同步完成前不要重新開啟：它會寫入相同的檔案。',
    syncButton: '同步',
    restoreTitle: '還原歷史備份？',
    restoreAsk: '繼續之前請先關閉 ChatGPT Desktop，並在還原完成前不要重新開啟：它會寫入相同的檔案。',
    restoreButton: '還原',
    closed: 'ChatGPT Desktop 未在執行。',
    running: 'ChatGPT Desktop 正在執行。請先關閉它再繼續。',
    checkAgain: '重新檢查',
    synced: '歷史對話同步完成。',
    restored: '已還原 2 個歷史檔案和 1 個資料庫。',
  },
];

describe('the Codex history page', () => {
  it.for(languages)(
    'in $language asks to close ChatGPT Desktop, says whether it runs, and keeps what Codex wrote since the backup',
    async (words: Words, context: TestContext) => {
      if (!canUsePidNamespace()) cannotRunHere(context, 'ChatGPT Desktop is stood in for in a PID namespace of the program, which needs root');
      const standIn = makeStandIn('chatgpt');
      const f = await startJourneyFixture(session, context, { innerWrapper: standIn.wrapper });
      const codexHome = join(f.home, '.codex');
      const before = layOutCodexHome(codexHome, { ids: ['t1', 't2'], hasUserEvent: 1 });
      const page = await openCodexHistoryPage(session, f, words.language);

      // The sync's dialog, with ChatGPT Desktop closed, then running.
      await page.getByTestId('history-sync').click();
      const syncDialog = page.getByTestId('history-sync-dialog');
      await syncDialog.waitFor();
      const status = syncDialog.getByTestId('history-desktop-status');
      await expect.poll(() => status.innerText(), { timeout: 10_000 }).toContain(words.closed);
      const syncText = await syncDialog.innerText();
      expect(syncText).toContain(words.syncTitle);
      expect(syncText).toContain(words.syncAsk);
      expect(syncText).not.toMatch(/will close|Close Codex|将关闭|將關閉|关闭 Codex|關閉 Codex/);
      expect((await page.getByTestId('history-sync-dialog-confirm').innerText()).trim()).toBe(words.syncButton);
      await shoot(page, `codex-history-sync-dialog-closed-${words.language}`);

      writeFileSync(standIn.flag, '');
      await expect.poll(() => existsSync(`${standIn.flag}.started`), { timeout: 10_000 }).toBe(true);
      await status.getByRole('button', { name: words.checkAgain, exact: true }).click();
      await expect.poll(() => status.innerText(), { timeout: 10_000 }).toContain(words.running);
      await shoot(page, `codex-history-sync-dialog-running-${words.language}`);

      // The sync: each session file's first line names the configured provider, the rest is as it was.
      await page.getByTestId('history-sync-dialog-confirm').click();
      const result = page.getByTestId('history-result');
      await expect.poll(() => page.getByTestId('history-result-status').innerText(), { timeout: 30_000 }).toBe(words.synced);
      // Nothing of another provider's stays behind in these files: no warning of it.
      expect(await result.getByTestId('history-result-other-provider').count()).toBe(0);
      for (const relative of Object.keys(before)) {
        const now = readFileSync(join(codexHome, relative), 'utf8');
        expect(firstLine(now)).toContain('"model_provider":"morvale"');
        expect(now.slice(firstLine(now).length)).toBe(before[relative].slice(firstLine(before[relative]).length));
      }
      await result.evaluate((card) => card.scrollIntoView({ block: 'start' }));
      await shoot(page, `codex-history-synced-${words.language}`);

      // Codex goes on writing; then the sync's backup is restored, ChatGPT Desktop still running.
      const later = `${JSON.stringify({ type: 'response_item', payload: { text: `written after the sync (${words.language})` } })}\n`;
      for (const relative of Object.keys(before)) appendFileSync(join(codexHome, relative), later);
      const backups = page.getByTestId('history-backups');
      await expect.poll(() => backups.getByTestId('history-restore').count(), { timeout: 15_000 }).toBe(1);
      await backups.getByTestId('history-restore').click();
      const restoreDialog = page.getByTestId('history-restore-dialog');
      await restoreDialog.waitFor();
      await expect.poll(() => restoreDialog.getByTestId('history-desktop-status').innerText(), { timeout: 10_000 }).toContain(words.running);
      const restoreText = await restoreDialog.innerText();
      expect(restoreText).toContain(words.restoreTitle);
      expect(restoreText).toContain(words.restoreAsk);
      expect(restoreText).not.toMatch(/will close|Close Codex|将关闭|將關閉|关闭 Codex|關閉 Codex/);
      expect((await page.getByTestId('history-restore-dialog-confirm').innerText()).trim()).toBe(words.restoreButton);
      await shoot(page, `codex-history-restore-dialog-${words.language}`);

      await page.getByTestId('history-restore-dialog-confirm').click();
      await expect.poll(() => toasts(page), { timeout: 30_000 }).toEqual(expect.arrayContaining([expect.stringContaining(words.restored)]));
      for (const relative of Object.keys(before)) {
        expect(readFileSync(join(codexHome, relative), 'utf8')).toBe(before[relative] + later);
      }
      await shoot(page, `codex-history-restored-${words.language}`);
      await page.context().close();
    },
  );
});
