// What a history restore did, in the page's words: the toast, and the lines the result card leads with.
import type { HistoryRestoreResult } from '../../api/codexHistory';
import { joinSentences, type Translator } from '../../i18n';

/** One sentence for each thing the restore did, each shown on its own line in the result card. */
export function restoreSentences(restored: HistoryRestoreResult, t: Translator): string[] {
  const deleted = restored.restoredDeletedSessionFiles;
  const kept = restored.keptDeletedConversations;
  return [
    t('historyRestored', { files: restored.restoredSessionFiles, databases: restored.restoredDatabases }),
    ...(deleted > 0 ? [t('historyRestoredDeleted', { count: deleted })] : []),
    ...(kept > 0 ? [t('historyRestoredKeptDeleted', { count: kept })] : []),
  ];
}

export function restoreMessage(restored: HistoryRestoreResult, t: Translator): string {
  return joinSentences(restoreSentences(restored, t));
}
