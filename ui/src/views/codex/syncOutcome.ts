// How a history sync ended, in the page's words: the reply's status says whether the sync ran at
// all, and its warnings whether it left something undone.
import type { HistoryReport } from '../../api/codexHistory';
import { joinSentences, messageKeyOf, type DictionaryKey, type Translator } from '../../i18n';
import type { BackendMessageKey } from '../../i18n/dictionaries/backendMessages';
import type { ToastKind } from '../../store/appStore';

export type SyncOutcome = 'synced' | 'partial' | 'skipped' | 'noHome' | 'preview' | 'other';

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
 * What a finished run did not manage, each once: every file it skipped (whether or not a line
 * names it), every other problem warning, a failed cleanup.
 */
export function syncProblemCount(report: HistoryReport): number {
  const problems = report.warnings.filter((warning) => {
    if (isSkippedSessionFileLine(warning)) return false;
    const key = messageKeyOf(warning);
    return key === null || !noteKeys.has(key);
  }).length;
  return problems + report.skippedLockedRolloutFiles + (report.cleanupWarning ? 1 : 0);
}

export function syncOutcome(report: HistoryReport): SyncOutcome {
  if (report.status === 'skipped') return 'skipped';
  if (report.status === 'disabled') return 'noHome';
  if (report.status !== 'sync') return 'other';
  if (report.preview) return 'preview';
  return syncProblemCount(report) > 0 ? 'partial' : 'synced';
}

const badgeKeys: Record<Exclude<SyncOutcome, 'other'>, DictionaryKey> = {
  synced: 'historySyncComplete',
  partial: 'historyOutcomePartial',
  skipped: 'historyOutcomeSkipped',
  noHome: 'historyOutcomeSkipped',
  preview: 'historyOutcomePreview',
};

/** The result card's badge: the outcome's word, or the reply's own status when the page knows no word for it. */
export function syncBadge(report: HistoryReport, t: Translator): { text: string; success: boolean } {
  const outcome = syncOutcome(report);
  return { text: outcome === 'other' ? report.status : t(badgeKeys[outcome]), success: outcome === 'synced' };
}

/** What the toast, and the result card's alert when the sync did not simply succeed, say. */
export function syncMessage(report: HistoryReport, t: Translator): { kind: ToastKind; message: string } {
  switch (syncOutcome(report)) {
    case 'synced':
      return { kind: 'success', message: t('historySyncComplete') };
    case 'partial':
      return { kind: 'warning', message: t('historySyncWithProblems', { count: syncProblemCount(report) }) };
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
