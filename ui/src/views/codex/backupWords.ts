// What each history backup is, and why a session file was skipped, in the page's words.
import type { HistoryBackupEntry, SkippedFileReason, SkippedSessionFile } from '../../api/codexHistory';
import type { DictionaryKey, Translator } from '../../i18n';

/** A backup by what it was made before; one that does not say (an earlier version's) gets the neutral name. */
export function backupPurpose(entry: HistoryBackupEntry, t: Translator): string {
  if (entry.madeBefore === 'sync' && entry.provider) return t('historySyncBackup', { provider: entry.provider });
  if (entry.madeBefore === 'restore' && entry.restoredBackupId) return t('historyRestoreSafetyBackup', { id: entry.restoredBackupId });
  return t('historyBackupUnknown');
}

const skipReasonKeys: Record<SkippedFileReason, DictionaryKey> = {
  inUse: 'historySkipInUse',
  keptChanging: 'historySkipKeptChanging',
  unreadable: 'historySkipUnreadable',
  malformedMetadata: 'historySkipMalformedMetadata',
  notRegular: 'historySkipNotRegular',
  link: 'historySkipLink',
  notBackedUp: 'historySkipNotBackedUp',
};

/** One skipped session file: its path and why it was left as it is. */
export function skippedFileLine(file: SkippedSessionFile, t: Translator): string {
  return t('historySkippedFile', { path: file.path, reason: t(skipReasonKeys[file.reason]) });
}
