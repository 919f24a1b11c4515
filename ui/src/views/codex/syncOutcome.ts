// How a history sync ended, in the page's words: the reply's status says whether the sync ran at
// all, its counts what it changed, and its warnings whether it left something undone. "Synchronized"
// is said only of a sync that changed something.
import type { HistoryReport } from '../../api/codexHistory';
import { joinSentences, messageKeyOf, type DictionaryKey, type Translator } from '../../i18n';
import type { BackendMessageKey } from '../../i18n/dictionaries/backendMessages';
import type { ToastKind } from '../../store/appStore';

export type SyncOutcome = 'synced' | 'partial' | 'stopped' | 'unchanged' | 'skipped' | 'noHome' | 'preview' | 'other';

// Warnings that report housekeeping or an earlier run that this one finished, not something this
// run left undone.
const noteKeys: ReadonlySet<BackendMessageKey> = new Set<BackendMessageKey>([
  'wireHistoryBackupsPruned',
  'wireHistoryLockTakenOver',
  'wireHistorySyncRolledBack',
  'wireHistorySyncFinished',
  'wireHistoryRestoreRolledBack',
  'wireHistoryRestoreFinished',
]);

// The line the sync lists for a session file it skipped because it is no regular file: that file
// is among the skipped files it counts too.
const skippedSessionFileLine = /\.jsonl is (?:not a regular file|a folder, not a file|a link, not a file)$/i;

/** Whether a warning is the sync's line for a session file it skipped as no regular file. */
export function isSkippedSessionFileLine(warning: string): boolean {
  return skippedSessionFileLine.test(warning);
}

/**
 * Whether a warning says again what the skipped files already list: a file skipped as no regular
 * file, or the link that stopped the rewrite (listed, with why, among the skipped files).
 */
export function isListedSkipLine(warning: string, report: HistoryReport): boolean {
  if (isSkippedSessionFileLine(warning)) return true;
  return report.rewriteStoppedAt !== null && messageKeyOf(warning) === 'wireHistoryLinksRefused';
}

/**
 * What a finished run did not manage, each once: every file it skipped (whether or not a line
 * names it), every other problem warning, a failed cleanup.
 */
export function syncProblemCount(report: HistoryReport): number {
  const problems = report.warnings.filter((warning) => {
    if (isListedSkipLine(warning, report)) return false;
    const key = messageKeyOf(warning);
    return key === null || !noteKeys.has(key);
  }).length;
  return problems + report.skippedLockedRolloutFiles + (report.cleanupWarning ? 1 : 0);
}

/** Whether the run changed any of Codex's files: a row, a session file, the workspace, a pinned project. */
export function syncChangedHistory(report: HistoryReport): boolean {
  return (
    report.sqliteRowsUpdated > 0 ||
    report.rewrittenSessionFiles > 0 ||
    report.updatedWorkspaceRoots > 0 ||
    report.addedSidebarProjects > 0 ||
    report.updatedThreadWorkspaceHints > 0 ||
    report.restoredPinnedProjects.length > 0
  );
}

export function syncOutcome(report: HistoryReport): SyncOutcome {
  if (report.status === 'skipped') return 'skipped';
  if (report.status === 'disabled') return 'noHome';
  if (report.status !== 'sync') return 'other';
  if (report.preview) return 'preview';
  if (report.rewriteStoppedAt !== null) return 'stopped';
  if (!syncChangedHistory(report)) return 'unchanged';
  return syncProblemCount(report) > 0 ? 'partial' : 'synced';
}

/** What a sync that changed something moved: rows and session files, one of them, or only the workspace. */
export type SyncedPart = 'rowsAndFiles' | 'rows' | 'files' | 'workspace';

export function syncedPart(report: HistoryReport): SyncedPart {
  const rows = report.sqliteRowsUpdated > 0;
  const files = report.rewrittenSessionFiles > 0;
  if (rows && files) return 'rowsAndFiles';
  if (rows) return 'rows';
  if (files) return 'files';
  return 'workspace';
}

// "Synchronized" alone would say the session files moved where only the rows did: each part its words.
const syncedBadgeKeys: Record<SyncedPart, DictionaryKey> = {
  rowsAndFiles: 'historySyncComplete',
  rows: 'historyOutcomeRowsSynced',
  files: 'historyOutcomeFilesSynced',
  workspace: 'historyOutcomeWorkspaceUpdated',
};
const syncedMessageKeys: Record<SyncedPart, DictionaryKey> = {
  rowsAndFiles: 'historySyncComplete',
  rows: 'historySyncedRowsOnly',
  files: 'historySyncedFilesOnly',
  workspace: 'historySyncedWorkspaceOnly',
};

const badgeKeys: Record<Exclude<SyncOutcome, 'other'>, DictionaryKey> = {
  synced: 'historySyncComplete',
  partial: 'historyOutcomePartial',
  stopped: 'historyOutcomeStopped',
  unchanged: 'historyOutcomeUnchanged',
  skipped: 'historyOutcomeSkipped',
  noHome: 'historyOutcomeSkipped',
  preview: 'historyOutcomePreview',
};

/** The result card's badge: the outcome's word, or the reply's own status when the page knows no word for it. */
export function syncBadge(report: HistoryReport, t: Translator): { text: string; success: boolean } {
  const outcome = syncOutcome(report);
  if (outcome === 'synced') return { text: t(syncedBadgeKeys[syncedPart(report)]), success: true };
  return { text: outcome === 'other' ? report.status : t(badgeKeys[outcome]), success: false };
}

/** What the run changed, rows and files apart: the result card's first line. */
export function syncCounts(report: HistoryReport, t: Translator): string {
  return t('historySyncCounts', { rows: report.sqliteRowsUpdated, files: report.rewrittenSessionFiles });
}

/** What the toast, and the result card's alert when the sync did not simply succeed, say. */
export function syncMessage(report: HistoryReport, t: Translator): { kind: ToastKind; message: string } {
  switch (syncOutcome(report)) {
    case 'synced':
      return { kind: 'success', message: t(syncedMessageKeys[syncedPart(report)], { provider: report.currentProvider ?? '' }) };
    case 'partial':
      return { kind: 'warning', message: t('historySyncWithProblems', { count: syncProblemCount(report) }) };
    case 'stopped':
      return { kind: 'warning', message: t('historySyncStoppedAtLink', { path: report.rewriteStoppedAt ?? '' }) };
    case 'unchanged': {
      const count = syncProblemCount(report);
      if (count > 0) return { kind: 'warning', message: t('historySyncNothingChangedProblems', { count }) };
      return { kind: 'info', message: t('historySyncNothingChanged', { provider: report.currentProvider ?? '' }) };
    }
    case 'skipped':
      return { kind: 'warning', message: joinSentences([t('historySyncSkipped'), t('historySkippedNoProvider')]) };
    case 'noHome':
      return { kind: 'warning', message: joinSentences([t('historySyncSkipped'), t('historySkippedNoHome')]) };
    case 'preview':
      return { kind: 'info', message: t('historySyncPreviewOnly') };
    default:
      return { kind: 'warning', message: t('historySyncEndedAs', { status: report.status }) };
  }
}
