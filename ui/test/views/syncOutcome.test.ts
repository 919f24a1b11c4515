// How the history page tells a sync's end from its answer: "synchronized" only for a sync that
// changed something, a rewrite a link stopped said as stopped, and every problem counted once.
import { describe, expect, it } from 'vitest';
import { normalizeHistoryReport } from '../../src/api/codexHistory';
import { syncedPart, syncOutcome, syncProblemCount, type SyncedPart, type SyncOutcome } from '../../src/views/codex/syncOutcome';

const link = '~/.codex/sessions/2025/09/30/rollout-linked.jsonl';
const linkRefused = 'Links are not allowed in managed history paths: /home/you/.codex/sessions/2025/09/30/rollout-linked.jsonl';
const ran = { status: 'sync', preview: false, sync: true, currentProvider: 'morvale' };

describe('syncOutcome', () => {
  it.for<[string, Record<string, unknown>, SyncOutcome, number]>([
    ['rows and files moved, nothing left', { ...ran, sqliteRowsUpdated: 2, rewrittenSessionFiles: 2 }, 'synced', 0],
    ['only the workspace changed', { ...ran, addedSidebarProjects: 1 }, 'synced', 0],
    ['files rewritten beside a problem', { ...ran, rewrittenSessionFiles: 1, warnings: ['database lock failed: ~/.codex/history.sqlite'] }, 'partial', 1],
    ['nothing to change', { ...ran, warnings: ['pruned 1 backup(s)'] }, 'unchanged', 0],
    ['nothing changed, a database that is none', { ...ran, warnings: ['Not a Codex history database: ~/.codex/state_5.sqlite'] }, 'unchanged', 1],
    [
      'a link stopped the rewrite: its warning and its skipped line are one problem',
      { ...ran, rewriteStoppedAt: link, skippedLockedRolloutFiles: 1, skippedRolloutFiles: [{ path: link, reason: 'link' }], warnings: [linkRefused] },
      'stopped',
      1,
    ],
    [
      'a link stopped the rewrite while rows of conversations without a file moved: still stopped',
      { ...ran, sqliteRowsUpdated: 1, rewriteStoppedAt: link, skippedLockedRolloutFiles: 1, warnings: [linkRefused] },
      'stopped',
      1,
    ],
    ['a preview', { ...ran, preview: true, sync: false }, 'preview', 0],
  ])('%s', ([, reply, outcome, problems]) => {
    const report = normalizeHistoryReport(reply);
    expect(syncOutcome(report)).toBe(outcome);
    expect(syncProblemCount(report)).toBe(problems);
  });

  // What a sync that changed something says it moved: a sync that moved only rows never says files moved.
  it.for<[string, Record<string, unknown>, SyncedPart]>([
    ['rows and files', { ...ran, sqliteRowsUpdated: 2, rewrittenSessionFiles: 2 }, 'rowsAndFiles'],
    ['rows alone', { ...ran, sqliteRowsUpdated: 2 }, 'rows'],
    ['files alone', { ...ran, rewrittenSessionFiles: 1 }, 'files'],
    ['a pinned project alone', { ...ran, addedSidebarProjects: 1, restoredPinnedProjects: ['/home/you/p'] }, 'workspace'],
  ])('says what moved: %s', ([, reply, part]) => {
    const report = normalizeHistoryReport(reply);
    expect(syncOutcome(report)).toBe('synced');
    expect(syncedPart(report)).toBe(part);
  });

  it('keeps the link reason and the stopping link of the answer', () => {
    const report = normalizeHistoryReport({ ...ran, rewriteStoppedAt: link, skippedRolloutFiles: [{ path: link, reason: 'link' }] });
    expect(report.rewriteStoppedAt).toBe(link);
    expect(report.skippedRolloutFiles).toEqual([{ path: link, reason: 'link' }]);
    expect(normalizeHistoryReport(ran).rewriteStoppedAt).toBeNull();
  });
});
