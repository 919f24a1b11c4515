// What a history restore did, in the page's words: the toast, and the sentence the result card leads with.
import type { HistoryRestoreResult } from '../../api/codexHistory';
import { joinSentences, type Translator } from '../../i18n';

export function restoreMessage(restored: HistoryRestoreResult, t: Translator): string {
  const deleted = restored.restoredDeletedSessionFiles;
  return joinSentences([
    t('historyRestored', { files: restored.restoredSessionFiles, databases: restored.restoredDatabases }),
    deleted > 0 ? t('historyRestoredDeleted', { count: deleted }) : '',
  ]);
}
