import { AlertTriangle, LockOpen, ShieldCheck } from 'lucide-react';
import { ConfirmDialog } from '../../components/ConfirmDialog';
import { useI18n } from '../../i18n';
import type { SecureStorage } from './useSecureStorage';

/** Where the refresh token and the backup key live: the system store or the local database. */
export function SecureStorageCard({ storage }: { storage: SecureStorage }) {
  const { t } = useI18n();
  const local = storage.mode === 'local';
  return (
    <section className="vp-card vp-stack" data-testid="secure-storage-card">
      <div className="vp-card-head">
        <span className="vp-card-title vp-row">
          <ShieldCheck size={16} aria-hidden="true" />
          {t('secureStorage')}
        </span>
        <span className="vp-badge" data-testid="secure-storage-mode">
          {local ? t('databaseSecureStorage') : t('systemSecureStorage')}
        </span>
      </div>
      <p className="vp-muted">{t('secureStorageHint')}</p>
      <div className="vp-row">
        <button
          type="button"
          className={local ? 'vp-btn' : 'vp-btn vp-btn-primary'}
          disabled={storage.busy}
          data-testid="secure-storage-system"
          onClick={() => void storage.change('secure')}
        >
          <ShieldCheck size={14} aria-hidden="true" />
          {t('systemSecureStorage')}
        </button>
        <button
          type="button"
          className={local ? 'vp-btn vp-btn-primary' : 'vp-btn'}
          disabled={storage.busy}
          data-testid="secure-storage-database"
          onClick={storage.askForLocal}
        >
          <LockOpen size={14} aria-hidden="true" />
          {t('databaseSecureStorage')}
        </button>
      </div>
      {local ? (
        <div className="vp-alert vp-alert-warning vp-alert-row" role="alert" data-testid="secure-storage-local-warning">
          <AlertTriangle size={14} aria-hidden="true" />
          <span>{t('databaseStorageWarning')}</span>
        </div>
      ) : null}
      {!local && !storage.systemStoreAvailable ? (
        <div className="vp-alert vp-alert-warning vp-alert-row" role="alert" data-testid="secure-storage-unavailable">
          <AlertTriangle size={14} aria-hidden="true" />
          <span>{t('systemStoreUnavailable')}</span>
        </div>
      ) : null}
      <p className="vp-muted">{t('localDataHint')}</p>
      <ConfirmDialog
        open={storage.pendingMode !== null}
        danger
        busy={storage.busy}
        title={t('databaseSecureStorage')}
        message={t('databaseStorageConfirm')}
        confirmText={t('switchToDatabaseStorage')}
        cancelText={t('cancel')}
        testId="secure-storage-confirm"
        onConfirm={() => {
          if (storage.pendingMode) void storage.change(storage.pendingMode);
        }}
        onCancel={storage.cancelPending}
      />
    </section>
  );
}
