// The result card after a history restore: what it put back, what it kept, and where the state
// from before it is kept.
import { AlertTriangle } from 'lucide-react';
import type { HistoryRestoreResult } from '../../api/codexHistory';
import { PathText } from '../../components/PathText';
import { useI18n } from '../../i18n';
import { restoreSentences } from './restoreOutcome';
import { Counter } from './ResultCounter';
import { ResultPathLines } from './ResultPathLines';

export function RestoreResultCard({ restored }: { restored: HistoryRestoreResult }) {
  const { t, localize } = useI18n();
  return (
    <div className="vp-card" data-testid="history-result" data-kind="restore">
      <div className="vp-card-head">
        <span className="vp-card-title">{t('historyResult')}</span>
        <span className="vp-badge vp-badge-success" data-testid="history-result-status">
          {t('historyRestoreComplete')}
        </span>
      </div>
      <div className="vp-stack">
        {/* A line each, so that no count reads into the next sentence's. */}
        <div className="vp-stack vp-stack-tight" data-testid="history-result-summary">
          {restoreSentences(restored, t).map((sentence) => (
            <p key={sentence}>{sentence}</p>
          ))}
        </div>
        <p className="vp-muted" data-testid="history-result-kept">
          {t('historyRestoreKept')}
        </p>
        <div className="vp-grid">
          <Counter label="historyRestoredDatabases" value={restored.restoredDatabases} />
          <Counter label="historyRestoredSessionFiles" value={restored.restoredSessionFiles} />
          <Counter label="historyRestoredDeletedFiles" value={restored.restoredDeletedSessionFiles} />
          <Counter label="historyKeptDeletedConversations" value={restored.keptDeletedConversations} />
          <Counter label="historyWorkspaceRoots" value={restored.updatedWorkspaceRoots} />
          <Counter label="historySidebarProjects" value={restored.addedSidebarProjects} />
        </div>
        <ResultPathLines
          restoredPinned={restored.restoredPinnedProjects}
          skippedPinned={restored.skippedPinnedProjects}
          backupDir={restored.safetyBackupDir}
          backupLabel={restored.restoredBackupId ? t('historyRestoreSafetyBackup', { id: restored.restoredBackupId }) : t('historySafetyBackup')}
        />
        {restored.warnings.map((warning, index) => (
          <div key={index} className="vp-muted vp-row">
            <AlertTriangle size={12} />{' '}
            <span className="vp-break-words">
              <PathText text={localize(warning)} />
            </span>
          </div>
        ))}
      </div>
    </div>
  );
}
