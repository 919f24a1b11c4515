import { TriangleAlert } from 'lucide-react';
import type { ClientWriteRecovery } from '../../api/types';
import { PathText } from '../../components/PathText';
import { useAppStore } from '../../store/appStore';
import { useI18n, withFullStop, type DictionaryKey, type Translator } from '../../i18n';

/** The refusal of a record that names a path no client owns; any other refusal says its own reason. */
const foreignPathRefusal = 'backup target is not a supported client configuration';

function recoveryText(recovery: ClientWriteRecovery, t: Translator, localize: (text: string) => string): string {
  if (recovery.outcome === 'notChecked') return localize(recovery.reason ?? '');
  if (recovery.outcome === 'unreadable') return t('clientRecoveryUnreadable');
  if (recovery.outcome === 'waits') return t('clientRecoveryWaits', { home: recovery.reason ?? '' });
  if (recovery.outcome === 'refused' && recovery.reason && !recovery.reason.startsWith(foreignPathRefusal)) {
    return t('clientRecoveryRefusedBecause', { reason: localize(recovery.reason) });
  }
  if (recovery.outcome === 'refused') return t('clientRecoveryRefused');
  if (recovery.outcome === 'incomplete') return t('clientRecoveryIncomplete', { files: recovery.failed.join(', ') });
  if (recovery.operation === 'restore' && recovery.outcome === 'finished') {
    return t(recovery.warnings.length > 0 ? 'clientRecoveryRestoreFinishedInPart' : 'clientRecoveryRestoreFinished');
  }
  if (recovery.operation === 'restore') return t('clientRecoveryRestoreRolledBack');
  return t('clientRecoveryApplyRolledBack');
}

function recoveryTitle(recovery: ClientWriteRecovery): DictionaryKey {
  if (recovery.outcome === 'notChecked') return 'clientRecoveryNotCheckedTitle';
  if (recovery.outcome === 'refused' || recovery.outcome === 'unreadable' || recovery.outcome === 'waits') {
    return 'clientRecoveryLeftTitle';
  }
  return 'clientRecoveryTitle';
}

/**
 * The backup the notice names: the files an apply left, kept before it was taken back; the files as
 * they stood before a restore was rolled back; or a restore's own safety backup of the files from
 * before it, when it was not rolled back.
 */
function keptBackupText(recovery: ClientWriteRecovery): DictionaryKey {
  if (recovery.operation === 'apply') return 'clientRecoveryAppliedKept';
  const rolledBack = recovery.outcome === 'rolledBack' || recovery.outcome === 'incomplete';
  return rolledBack ? 'clientRecoveryStandingKept' : 'clientRecoverySafetyKept';
}

/** What the start-up did about an apply or a restore that the previous run left unfinished. */
export function ClientRecoveryNotice() {
  const { t, localize, language } = useI18n();
  const recovery = useAppStore((state) => state.clientRecovery);
  const dismiss = useAppStore((state) => state.setClientRecovery);
  if (!recovery) return null;
  return (
    <div className="vp-alert vp-alert-row" role="status" data-testid="client-recovery-notice">
      <TriangleAlert size={14} aria-hidden="true" />
      <div className="vp-stack vp-stack-tight">
        <strong>{t(recoveryTitle(recovery))}</strong>
        <span>{recoveryText(recovery, t, localize)}</span>
        {recovery.outcome === 'incomplete' && recovery.files.length > 0 ? (
          <span>
            <PathText text={t('clientRecoveryPutBack', { files: recovery.files.join(', ') })} />
          </span>
        ) : recovery.files.length > 0 ? (
          <span className="vp-mono vp-muted" data-testid="client-recovery-files">
            <PathText text={recovery.files.join(', ')} />
          </span>
        ) : null}
        {recovery.warnings.map((warning, index) => (
          <span key={index}>
            <PathText text={withFullStop(localize(warning), language)} />
          </span>
        ))}
        {recovery.refusedPath ? <span>{t('clientRecoveryRefusedPath', { path: recovery.refusedPath })}</span> : null}
        {recovery.keptAside ? <span>{t('clientRecoveryKeptAside', { path: recovery.keptAside })}</span> : null}
        {recovery.safetyBackup ? (
          <span>
            {t(keptBackupText(recovery), { id: recovery.safetyBackup })}
          </span>
        ) : null}
      </div>
      <button type="button" className="vp-btn vp-btn-ghost vp-btn-sm" onClick={() => dismiss(null)}>
        {t('dismiss')}
      </button>
    </div>
  );
}
