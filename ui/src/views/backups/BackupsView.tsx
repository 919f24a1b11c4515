import { Archive, Check, LoaderCircle, RefreshCw, RotateCcw, ShieldCheck, TriangleAlert } from 'lucide-react';
import { useEffect, useRef } from 'react';
import { configurationTarget } from '../../api/clients';
import { ConfirmDialog } from '../../components/ConfirmDialog';
import { formatDateTime, useI18n } from '../../i18n';
import type { BackupSummary } from '../../api/types';
import { backupPurpose, restoresWhole, useBackups, useDuplicateInstalls } from './useBackups';

/** The configuration backups page: the list, a client filter, a restore per backup (a client's or the environment cleanup's) and the official sign-in restore. */
export function BackupsView() {
  const { t, language, localize } = useI18n();
  const view = useBackups();
  const { shown, restoreTarget, officialTarget } = view;
  const purpose = (backup: BackupSummary) => backupPurpose(backup, view.backups, t, language);
  const duplicateInstalls = useDuplicateInstalls(officialTarget);
  const officialClient = view.clients.find((client) => client.id === officialTarget);
  // Such a client stays with its provider: the dialog says so before the user confirms.
  const officialTargetElsewhere = officialClient !== undefined && configurationTarget(officialClient) === 'elsewhere';

  // A restore's toast may be tall: the list is scrolled clear of it (the page keeps room below for
  // the toasts), so that no row's time or Restore button stays under it.
  const listCard = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (view.restoresTold === 0) return undefined;
    const frame = requestAnimationFrame(() => listCard.current?.scrollIntoView?.({ block: 'nearest' }));
    return () => cancelAnimationFrame(frame);
  }, [view.restoresTold]);

  let list;
  if (view.loading && shown.length === 0) {
    list = (
      <div className="vp-row vp-muted">
        <LoaderCircle size={16} className="vp-spin" aria-hidden="true" /> {t('working')}
      </div>
    );
  } else if (shown.length === 0) {
    list = (
      <div className="vp-row vp-muted" data-testid="backups-empty">
        <Archive size={16} aria-hidden="true" /> {t('noBackupsHint')}
      </div>
    );
  } else {
    list = (
      <table className="vp-table" data-testid="backups-table">
        <thead>
          <tr>
            <th>{t('backups')}</th>
            <th>{t('agents')}</th>
            <th>{t('file')}</th>
            <th>{t('backupCreatedAt')}</th>
            <th style={{ width: '8rem' }}>{t('restore')}</th>
          </tr>
        </thead>
        <tbody>
          {shown.map((backup) => (
            <tr key={backup.id} data-testid="backup-row" data-backup-id={backup.id}>
              <td className="vp-mono">
                <strong className="vp-cut" title={backup.id} data-testid="backup-id">
                  {backup.id}
                </strong>
                {purpose(backup) ? (
                  <span className="vp-backup-purpose vp-section-hint" data-testid="backup-purpose">
                    {purpose(backup)}
                  </span>
                ) : null}
              </td>
              <td>{view.clientName(backup.clientId)}</td>
              <td className="vp-mono vp-nowrap">{t('backupFiles', { count: backup.fileCount })}</td>
              <td className="vp-muted">{formatDateTime(backup.createdAt, language)}</td>
              <td>
                <button
                  type="button"
                  className="vp-btn vp-btn-sm"
                  disabled={view.busy}
                  data-testid="backup-restore"
                  onClick={() => view.setRestoreTarget(backup)}
                >
                  <RotateCcw size={14} aria-hidden="true" /> {t('restore')}
                </button>
              </td>
            </tr>
          ))}
        </tbody>
      </table>
    );
  }

  return (
    <section className="vp-stack" data-view="backups">
      <div className="vp-page-head">
        <div>
          <h1>{t('backups')}</h1>
          <p>{t('restoreAgentHint')}</p>
        </div>
        <div className="vp-row">
          <select
            className="vp-select vp-select-auto"
            value={view.filter}
            aria-label={t('chooseAgents')}
            data-testid="backups-filter"
            onChange={(event) => view.setFilter(event.target.value)}
          >
            <option value="all">{t('chooseAgents')}</option>
            {view.clients.map((client) => (
              <option key={client.id} value={client.id}>
                {client.name}
              </option>
            ))}
          </select>
          <button type="button" className="vp-btn" disabled={view.loading} onClick={() => void view.load()}>
            <RefreshCw size={14} aria-hidden="true" className={view.loading ? 'vp-spin' : undefined} /> {t('refresh')}
          </button>
          <button type="button" className="vp-btn" data-testid="backups-official" onClick={view.openOfficial}>
            <ShieldCheck size={14} aria-hidden="true" /> {t('restoreOfficialLogin')}
          </button>
        </div>
      </div>
      <div className="vp-card vp-alert-row">
        <ShieldCheck size={16} aria-hidden="true" />
        <span>{t('previewHint')}</span>
      </div>
      {view.error ? (
        <div className="vp-alert vp-alert-danger" role="alert">
          {localize(view.error)}
        </div>
      ) : null}
      <div className="vp-card" ref={listCard}>
        {list}
      </div>
      <ConfirmDialog
        open={restoreTarget !== null}
        busy={view.busy}
        title={t('restoreConfigurationBackup')}
        testId="backup-restore-dialog"
        message={
          restoreTarget ? (
            <div className="vp-stack vp-stack-tight">
              <span className="vp-row">
                <TriangleAlert size={14} aria-hidden="true" /> {t('previewHint')}
              </span>
              <span className="vp-mono vp-break">{restoreTarget.id}</span>
              <span className="vp-muted" data-testid="backup-restore-explained">
                {t(restoresWhole(restoreTarget) ? 'restoreWholeConfirm' : 'restoreConfirm')}
              </span>
              <span className="vp-row">
                <Check size={14} aria-hidden="true" /> {t('backupFrom', { name: view.clientName(restoreTarget.clientId) })}
              </span>
            </div>
          ) : null
        }
        confirmText={t('restore')}
        cancelText={t('cancel')}
        onConfirm={() => void view.confirmRestore()}
        onCancel={() => view.setRestoreTarget(null)}
      />
      <ConfirmDialog
        open={officialTarget !== null}
        busy={view.busy}
        title={t('restoreOfficialLoginFor', { name: officialTarget ? view.clientName(officialTarget) : '' })}
        testId="official-login-dialog"
        message={
          <div className="vp-stack vp-stack-tight">
            {view.clients.length > 1 ? (
              <label className="vp-field vp-field-tight">
                <span>{t('officialLoginClientLabel')}</span>
                <select
                  className="vp-select"
                  value={officialTarget ?? ''}
                  disabled={view.busy}
                  data-testid="official-login-client"
                  onChange={(event) => view.setOfficialTarget(event.target.value)}
                >
                  {view.clients.map((client) => (
                    <option key={client.id} value={client.id}>
                      {client.name}
                    </option>
                  ))}
                </select>
              </label>
            ) : null}
            <span>{t('restoreOfficialLoginHint')}</span>
            {officialTargetElsewhere && officialTarget ? (
              <div className="vp-alert vp-alert-warning" data-testid="official-login-elsewhere">
                {t('officialLoginElsewhereNote', { name: view.clientName(officialTarget) })}
              </div>
            ) : null}
            {duplicateInstalls && officialTarget ? (
              <div className="vp-alert vp-alert-warning vp-stack vp-stack-tight" data-testid="official-login-duplicates">
                <span>{t('duplicateInstallPlaces', { name: view.clientName(officialTarget) })}</span>
                <ul className="vp-plain-list">
                  {duplicateInstalls.map((path) => (
                    <li key={path} className="vp-mono vp-break">
                      {path}
                    </li>
                  ))}
                </ul>
                <span className="vp-section-hint">{t('duplicateInstallAdvice')}</span>
              </div>
            ) : null}
          </div>
        }
        confirmText={t('restoreOfficialLoginConfirm')}
        cancelText={t('cancel')}
        onConfirm={() => void view.confirmOfficial()}
        onCancel={view.cancelOfficial}
      />
    </section>
  );
}
