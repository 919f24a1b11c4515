// A history restore after Codex went on working, in each language at the smallest window against
// the real program: the sync moves the conversations to the configured provider; Codex then
// renames one, archives one (moving its file and writing on), starts one, loses the file of
// another and deletes one (its file and its row); the restore dialog says what a restore puts back
// and what it keeps, and the restore puts back the providers, keeps every change of Codex's, brings
// the lost file back, leaves the deleted conversation deleted and says so in its toast and in the
// result card, a line for each. The sync names the session file it skipped and why; the restore
// does not count that file, which it never changed, among those it put back. Each backup in the
// list and on the result cards says what it was made before, its id on one line.
import { appendFileSync, existsSync, mkdirSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it, type TestContext } from 'vitest';
import { layOutCodexHome, openCodexHistoryPage, rolloutOf, shoot, toasts } from './support/codexHistory';
import { sqlite } from './support/localFiles';
import { journeyHooks, startJourneyFixture } from './support/journeyHooks';
import type { PageLanguage } from './support/journeyPage';

const session = journeyHooks();

// The toasts are closed before a picture of what they would cover.
async function closeToasts(page: Page): Promise<void> {
  for (const close of await page.locator('.vp-toast button').all()) await close.click();
  await expect.poll(() => page.locator('.vp-toast').count(), { timeout: 5_000 }).toBe(0);
}

const archivedT2 = 'archived_sessions/rollout-t2.jsonl';
// A session file whose first line is no session metadata: the sync leaves it as it is.
const malformed = 'sessions/2025/09/30/rollout-t9.jsonl';

interface Words {
  language: PageLanguage;
  synced: string;
  skipped: string[];
  rewritten: string;
  encrypted: string;
  syncBackup: string;
  safetyBackup: (id: string) => string;
  restoreHint: string;
  restored: string[];
  badge: string;
  kept: string;
}

const languages: Words[] = [
  {
    language: 'en',
    synced: 'Synchronized with problems',
    skipped: ['Skipped files: 1', `~/.codex/${malformed}: its first line is not session metadata the sync can read`],
    rewritten: 'Session files rewritten',
    encrypted: '1 of the rewritten session files holds reasoning encrypted by the provider it was made with: the sync changed only its visible metadata, not that reasoning.',
    syncBackup: 'Backup made before the sync to morvale',
    safetyBackup: (id) => `Safety backup made before restoring ${id}`,
    restoreHint:
      'A safety backup lets you undo this restore. The restore puts back the provider that the synchronized conversations had before the sync. Messages, and conversations started, archived or renamed since the sync, are kept; a conversation whose file went missing since comes back, and one deleted in Codex since stays deleted.',
    restored: [
      'Restored history files: 3; databases: 1.',
      'Put back 1 conversation whose file went missing since the sync.',
      'Conversations deleted in Codex since the sync stay deleted: 1.',
    ],
    badge: 'Backup restored',
    kept: 'Messages, and conversations started, archived or renamed since the sync, were kept.',
  },
  {
    language: 'zh-CN',
    synced: '已同步，但有问题',
    skipped: ['跳过的文件：1', `~/.codex/${malformed}：第一行不是同步能读取的会话元数据`],
    rewritten: '已改写的会话文件',
    encrypted: '改写的会话文件中有 1 个含有创建时的服务商加密的推理内容：同步只改了其可见的元数据，没有改动这些推理内容。',
    syncBackup: '同步到 morvale 之前创建的备份',
    safetyBackup: (id) => `恢复 ${id} 之前创建的安全备份`,
    restoreHint: '将先创建可撤销本次恢复的安全备份。恢复会把已同步会话的服务商改回同步前的值。消息，以及同步后新建、归档或重命名的会话均保留；同步后文件丢失的会话会被找回，在 Codex 中删除的会话则保持删除。',
    restored: ['已恢复 3 个历史文件和 1 个数据库。', '已找回同步后文件丢失的 1 个会话。', '同步后在 Codex 中删除的 1 个会话保持删除。'],
    badge: '备份已恢复',
    kept: '消息，以及同步后新建、归档或重命名的会话均已保留。',
  },
  {
    language: 'zh-TW',
    synced: '已同步，但有問題',
    skipped: ['略過的檔案：1', `~/.codex/${malformed}：第一行不是同步能讀取的對話中繼資料`],
    rewritten: '已改寫的對話檔案',
    encrypted: '改寫的對話檔案中有 1 個含有建立時的服務商加密的推理內容：同步只改了其可見的中繼資料，沒有改動這些推理內容。',
    syncBackup: '同步至 morvale 之前建立的備份',
    safetyBackup: (id) => `還原 ${id} 之前建立的安全備份`,
    restoreHint: '將先建立可撤銷本次還原的安全備份。還原會把已同步對話的服務商改回同步前的值。訊息，以及同步後新建、封存或重新命名的對話均保留；同步後檔案遺失的對話會被找回，在 Codex 中刪除的對話則維持刪除。',
    restored: ['已還原 3 個歷史檔案和 1 個資料庫。', '已找回同步後檔案遺失的 1 個對話。', '同步後在 Codex 中刪除的 1 個對話維持刪除。'],
    badge: '備份已還原',
    kept: '訊息，以及同步後新建、封存或重新命名的對話均已保留。',
  },
];

describe('a Codex history restore after Codex went on working', () => {
  it.for(languages)(
    'in $language puts back the providers, keeps what Codex did since, deleted conversations included, and says so',
    async (words: Words, context: TestContext) => {
      const f = await startJourneyFixture(session, context);
      const codexHome = join(f.home, '.codex');
      const database = join(codexHome, 'state_5.sqlite');
      const before = layOutCodexHome(codexHome, { ids: ['t1', 't2', 't3', 't4'], hasUserEvent: 0, archivedColumn: true });
      const malformedText = '{"type":"session_meta", cut short\n{"type":"event_msg"}\n';
      // Reasoning the provider the conversation was made with keeps encrypted, as Codex writes it.
      const reasoning = `${JSON.stringify({ timestamp: '2025-09-30T08:13:01.000Z', type: 'response_item', payload: { type: 'reasoning', summary: [], encrypted_content: 'gAAAAABo-encrypted' } })}\n`;
      appendFileSync(join(codexHome, rolloutOf('t1')), reasoning);
      before[rolloutOf('t1')] += reasoning;
      writeFileSync(join(codexHome, malformed), malformedText);
      const page = await openCodexHistoryPage(session, f, words.language);

      await page.getByTestId('history-sync').click();
      await page.getByTestId('history-sync-dialog').waitFor();
      await page.getByTestId('history-sync-dialog-confirm').click();
      const card = page.getByTestId('history-result');
      await expect.poll(() => page.getByTestId('history-result-status').innerText(), { timeout: 30_000 }).toBe(words.synced);
      expect(sqlite(database, "SELECT count(*) FROM threads WHERE model_provider = 'morvale';")).toBe('4');
      // The skipped file named with why, the four rewritten counted, and the one whose encrypted
      // reasoning stays with the provider that made it said.
      expect((await card.getByTestId('history-result-skipped').innerText()).split('\n')).toEqual(words.skipped);
      expect(await card.locator('.vp-grid > div', { hasText: words.rewritten }).locator('strong').innerText()).toBe('4');
      expect(await card.getByTestId('history-result-other-provider').innerText()).toBe(words.encrypted);
      expect(readFileSync(join(codexHome, malformed), 'utf8')).toBe(malformedText);
      // The sync's backup, in the list and on the card, by what it was made before.
      const backups = page.getByTestId('history-backups');
      await expect.poll(() => backups.getByTestId('history-backup-purpose').allInnerTexts(), { timeout: 15_000 }).toEqual([words.syncBackup]);
      const syncId = (await backups.getByTestId('history-backup').locator('.vp-mono').innerText()).trim();
      const syncLine = card.getByTestId('history-result-safety-backup');
      expect(await syncLine.innerText()).toContain(words.syncBackup);
      expect(await syncLine.getByTestId('history-result-backup-id').innerText()).toBe(syncId);
      expect(await syncLine.getByTestId('history-result-backup-id').evaluate((id) => id.getClientRects().length)).toBe(1);
      await card.evaluate((element) => element.scrollIntoView({ block: 'start' }));
      await shoot(page, `codex-history-restore-since-synced-${words.language}`);
      await closeToasts(page);
      await card.getByTestId('history-result-skipped').evaluate((element) => element.scrollIntoView({ block: 'center' }));
      await shoot(page, `codex-history-restore-since-synced-lines-${words.language}`);
      await backups.evaluate((element) => element.scrollIntoView({ block: 'center' }));
      await shoot(page, `codex-history-restore-since-sync-backup-${words.language}`);

      // What Codex does since, written as Codex writes it: a rename, an archive that moves the
      // file and writes on, a conversation started, the file of another lost, and one deleted
      // (its file and its row) as Codex's delete does.
      const later = `${JSON.stringify({ type: 'response_item', payload: { text: `written after the sync (${words.language})` } })}\n`;
      sqlite(
        database,
        `UPDATE threads SET title = 'Renamed since' WHERE id = 't1';
         UPDATE threads SET archived = 1, rollout_path = '${archivedT2}' WHERE id = 't2';
         INSERT INTO threads VALUES ('t5', 'sessions/2025/10/01/rollout-t5.jsonl', 1727700000, 1727700000, 'cli', 'morvale', '/home/user/projects/app', 'Started since', 1, 0);
         DELETE FROM threads WHERE id = 't4';`,
      );
      mkdirSync(join(codexHome, 'archived_sessions'), { recursive: true });
      renameSync(join(codexHome, rolloutOf('t2')), join(codexHome, archivedT2));
      appendFileSync(join(codexHome, archivedT2), later);
      appendFileSync(join(codexHome, rolloutOf('t1')), later);
      rmSync(join(codexHome, rolloutOf('t3')));
      rmSync(join(codexHome, rolloutOf('t4')));

      await expect.poll(() => backups.getByTestId('history-restore').count(), { timeout: 15_000 }).toBe(1);
      await backups.getByTestId('history-restore').click();
      const dialog = page.getByTestId('history-restore-dialog');
      await dialog.waitFor();
      expect(await dialog.innerText()).toContain(words.restoreHint);
      await shoot(page, `codex-history-restore-since-dialog-${words.language}`);

      await page.getByTestId('history-restore-dialog-confirm').click();
      const said = words.restored.join(words.language === 'en' ? ' ' : '');
      await expect.poll(() => toasts(page), { timeout: 30_000 }).toEqual(expect.arrayContaining([expect.stringContaining(said)]));
      await expect.poll(() => card.getAttribute('data-kind'), { timeout: 10_000 }).toBe('restore');
      expect(await card.getByTestId('history-result-status').innerText()).toBe(words.badge);
      expect(await card.getByTestId('history-result-summary').locator('p').allInnerTexts()).toEqual(words.restored);
      expect(await card.getByTestId('history-result-kept').innerText()).toBe(words.kept);
      expect(await card.innerText()).not.toContain(words.synced);

      // The providers are back; the rename, the archive, the new conversation and the deletion stay.
      expect(sqlite(database, 'SELECT id, model_provider, title, archived, rollout_path FROM threads ORDER BY id;').split('\n')).toEqual([
        `t1|openai|Renamed since|0|${rolloutOf('t1')}`,
        `t2|openai|Fix the build|1|${archivedT2}`,
        `t3|openai|Fix the build|0|${rolloutOf('t3')}`,
        't5|morvale|Started since|0|sessions/2025/10/01/rollout-t5.jsonl',
      ]);
      expect(readFileSync(join(codexHome, rolloutOf('t1')), 'utf8')).toBe(before[rolloutOf('t1')] + later);
      expect(readFileSync(join(codexHome, archivedT2), 'utf8')).toBe(before[rolloutOf('t2')] + later);
      expect(existsSync(join(codexHome, rolloutOf('t2')))).toBe(false);
      expect(readFileSync(join(codexHome, rolloutOf('t3')), 'utf8')).toBe(before[rolloutOf('t3')]);
      expect(existsSync(join(codexHome, rolloutOf('t4')))).toBe(false);
      expect(readFileSync(join(codexHome, malformed), 'utf8')).toBe(malformedText);

      // The restore's safety backup, named by the backup it put back, in the list and on the card.
      await expect.poll(() => backups.getByTestId('history-backup-purpose').allInnerTexts(), { timeout: 15_000 }).toEqual([words.safetyBackup(syncId), words.syncBackup]);
      const safetyId = (await backups.getByTestId('history-backup').first().locator('.vp-mono').innerText()).trim();
      const safetyLine = card.getByTestId('history-result-safety-backup');
      expect(await safetyLine.innerText()).toContain(words.safetyBackup(syncId));
      expect(await safetyLine.getByTestId('history-result-backup-id').innerText()).toBe(safetyId);
      expect(await safetyLine.getByTestId('history-result-backup-id').evaluate((id) => id.getClientRects().length)).toBe(1);

      // Scrolled to, as a user would, the safety-backup line stops above the restore's toasts.
      await safetyLine.evaluate((element) => element.scrollIntoView({ block: 'end' }));
      await expect
        .poll(
          async () => {
            const line = await safetyLine.boundingBox();
            const stack = await page.locator('.vp-toasts').boundingBox();
            return line !== null && stack !== null && line.y >= 0 && line.y + line.height <= stack.y + 1;
          },
          { timeout: 5_000 },
        )
        .toBe(true);
      await shoot(page, `codex-history-restore-since-above-toasts-${words.language}`);

      await card.evaluate((element) => element.scrollIntoView({ block: 'start' }));
      await shoot(page, `codex-history-restore-since-result-${words.language}`);
      await closeToasts(page);
      await safetyLine.evaluate((element) => element.scrollIntoView({ block: 'center' }));
      await shoot(page, `codex-history-restore-since-safety-backup-${words.language}`);
      await backups.evaluate((element) => element.scrollIntoView({ block: 'center' }));
      await shoot(page, `codex-history-restore-since-backups-${words.language}`);
      await page.context().close();
    },
  );
});
