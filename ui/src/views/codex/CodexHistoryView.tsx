import { AlertTriangle, Archive, Clock, Database, RefreshCw, Save, ScanSearch, Sparkles, Trash2 } from 'lucide-react';
import { useState } from 'react';
import type { HistoryReport } from '../../api/codexHistory';
import { ConfirmDialog } from '../../components/ConfirmDialog';
import { Modal } from '../../components/Modal';
import { useI18n, type DictionaryKey } from '../../i18n';
import { RestoreResultCard } from './RestoreResultCard';
import { Counter } from './ResultCounter';
import { ResultPathLines } from './ResultPathLines';
import { backupPurpose, skippedFileLine } from './backupWords';
import { isListedSkipLine, syncBadge, syncCounts, syncMessage, syncOutcome } from './syncOutcome';
import { PathName } from '../../components/PathName';
import { PathText } from '../../components/PathText';
import { DesktopStatus } from './CodexInUseStatus';
import { historyStages, isValidKeepCount, keepCountFromInput, useCodexHistory, type HistoryStage } from './useCodexHistory';

// The provider as config.toml names it to the user; the id, which the files and the sync use, beside a name that differs.
function providerShown(id: string | null, name: string | null, t: ReturnType<typeof useI18n>['t']): string {
  if (!id) return '-';
  return name && name !== id ? t('historyProviderNamed', { name, id }) : id;
}

function ProgressBlock({ stage, percent }: { stage: HistoryStage | null; percent: number }) {
  const { t } = useI18n();
  return (
    <div className="vp-card" data-testid="history-progress">
      <div className="vp-row">
        {historyStages.map((key) => (
          <span key={key} className={key === stage ? 'vp-badge vp-badge-success' : 'vp-badge'}>
            {t(key)}
          </span>
        ))}
      </div>
      <div className="vp-update-progress">
        <div style={{ width: `${percent}%` }} />
      </div>
    </div>
  );
}

// How many backups to keep: the text as typed, refused under the field unless it is a whole
// number in the back end's range.
function KeepCountField({ id, label, hint, text, onChange }: { id: string; label: DictionaryKey; hint?: DictionaryKey; text: string; onChange: (text: string) => void }) {
  const { t } = useI18n();
  const valid = isValidKeepCount(keepCountFromInput(text));
  const errorId = `${id}-error`;
  return (
    <>
      <label className="vp-field">
        <span>{t(label)}</span>
        <input
          id={id}
          className="vp-input"
          inputMode="numeric"
          value={text}
          aria-invalid={valid ? undefined : true}
          aria-describedby={valid ? undefined : errorId}
          onChange={(event) => onChange(event.target.value)}
        />
        {valid ? null : (
          <span id={errorId} className="vp-field-error" role="alert" data-testid={errorId}>
            {t('historyInvalidRetention')}
          </span>
        )}
      </label>
      {hint ? <p className="vp-muted">{t(hint)}</p> : null}
    </>
  );
}

// Beside a card whose content an inspection brought: said when that inspection was not the last
// one, which failed (its error stands above), so what the card shows may no longer be so.
function EarlierInspectionBadge({ shown }: { shown: boolean }) {
  const { t } = useI18n();
  if (!shown) return null;
  return (
    <span className="vp-badge vp-badge-warning" data-testid="history-earlier-inspection">
      {t('historyFromEarlierInspection')}
    </span>
  );
}

function ResultCard({ result }: { result: HistoryReport }) {
  const { t, localize } = useI18n();
  const badge = syncBadge(result, t);
  const outcome = syncMessage(result, t);
  // A skipped file named in the list is not named again among the warnings.
  const skippedNamed = result.skippedRolloutFiles.length > 0;
  const warnings = skippedNamed ? result.warnings.filter((warning) => !isListedSkipLine(warning, result)) : result.warnings;
  const ran = !['skipped', 'noHome', 'preview', 'other'].includes(syncOutcome(result));
  return (
    <div className="vp-card" data-testid="history-result">
      <div className="vp-card-head">
        <span className="vp-card-title">{t('historyResult')}</span>
        <span className={badge.success ? 'vp-badge vp-badge-success' : 'vp-badge vp-badge-warning'} data-testid="history-result-status">
          {badge.text}
        </span>
      </div>
      {badge.success ? null : (
        <div className="vp-alert vp-alert-warning" role="status" data-testid="history-result-reason">
          <span className="vp-break-words">
            <PathText text={outcome.message} />
          </span>
        </div>
      )}
      {/* Rows and files apart: a sync may move rows while it leaves files, or the other way round. */}
      {ran ? <p data-testid="history-result-summary">{syncCounts(result, t)}</p> : null}
      <div className="vp-grid">
        <Counter label="historyUpdatedRows" value={result.sqliteRowsUpdated} />
        <Counter label="historyProviderRows" value={result.sqliteProviderRowsUpdated} />
        <Counter label="historyUserEventRows" value={result.sqliteUserEventRowsUpdated} />
        <Counter label="historyCwdRows" value={result.sqliteCwdRowsUpdated} />
        <Counter label="historyInsertedRows" value={result.sqliteRowsInserted} />
        <Counter label="historyLocationRows" value={result.sqliteLocationRowsUpdated} />
        <Counter label="historySkippedRows" value={result.sqliteRowsSkipped} />
        <Counter label="historyWorkspaceRoots" value={result.updatedWorkspaceRoots} />
        <Counter label="historySidebarProjects" value={result.addedSidebarProjects} />
        <Counter label="historyWorkspaceHints" value={result.updatedThreadWorkspaceHints} />
        <Counter label="historyRewrittenSessionFiles" value={result.rewrittenSessionFiles} />
      </div>
      <ResultPathLines
        restoredPinned={result.restoredPinnedProjects}
        skippedPinned={result.skippedPinnedProjects}
        backupDir={result.backupDir}
        backupLabel={result.currentProvider ? t('historySyncBackup', { provider: result.currentProvider }) : t('historySafetyBackup')}
      />
      {/* Only where it is so: rewritten files that hold reasoning the provider they were made with encrypted, which the sync leaves as it is. */}
      {result.encryptedReasoningSessionFiles > 0 ? (
        <div className="vp-alert vp-alert-warning" data-testid="history-result-other-provider">
          {t('historySyncEncryptedWarning', { count: result.encryptedReasoningSessionFiles })}
        </div>
      ) : null}
      {skippedNamed ? (
        <div className="vp-stack vp-stack-tight" data-testid="history-result-skipped">
          <div className="vp-row">
            <AlertTriangle size={14} /> {t('labelledValue', { label: t('historySkippedFiles'), value: String(result.skippedRolloutFiles.length) })}
          </div>
          <ul className="vp-stack vp-stack-tight vp-muted">
            {result.skippedRolloutFiles.map((file) => (
              <li key={file.path} className="vp-break-words" data-testid="history-result-skipped-file">
                <PathText text={skippedFileLine(file, t)} />
              </li>
            ))}
          </ul>
        </div>
      ) : result.skippedLockedRolloutFiles > 0 ? (
        <div className="vp-row" data-testid="history-result-skipped">
          <AlertTriangle size={14} /> {t('labelledValue', { label: t('historySkippedFiles'), value: String(result.skippedLockedRolloutFiles) })}
        </div>
      ) : null}
      {result.cleanupWarning ? <div className="vp-alert vp-alert-warning">{localize(result.cleanupWarning)}</div> : null}
      {warnings.map((warning, index) => (
        <div key={index} className="vp-muted vp-row" data-testid="history-result-warning">
          <AlertTriangle size={12} />{' '}
          <span className="vp-break-words">
            <PathText text={localize(warning)} />
          </span>
        </div>
      ))}
    </div>
  );
}

export function CodexHistoryView() {
  const { t, localize } = useI18n();
  const history = useCodexHistory();
  const { report, settings, setSettings, busy } = history;
  const [syncConfirm, setSyncConfirm] = useState(false);
  const [restoreTarget, setRestoreTarget] = useState<string | null>(null);
  const [cleanupOpen, setCleanupOpen] = useState(false);
  const [projectInput, setProjectInput] = useState('');
  const providers = report ? [...new Set([...report.databaseProviders, ...report.rolloutProviders])] : [];

  return (
    <section className="vp-stack" data-view="historyManager">
      <div className="vp-page-head vp-between">
        <div>
          <h1>{t('historyManager')}</h1>
          <p>{t('historyManagerHint')}</p>
        </div>
        <div className="vp-row">
          <button type="button" className="vp-btn" data-testid="history-inspect" disabled={busy} onClick={() => void history.inspect()}>
            <ScanSearch size={14} /> {t('historyInspectTitle')}
          </button>
          <button
            type="button"
            className="vp-btn vp-btn-primary"
            data-testid="history-sync"
            disabled={busy}
            onClick={() => {
              setSyncConfirm(true);
              void history.checkDesktop();
            }}
          >
            <Sparkles size={14} /> {t('historySyncAction')}
          </button>
        </div>
      </div>

      {history.error ? (
        <div className="vp-alert vp-alert-danger vp-alert-row" role="alert" data-testid="history-error">
          <AlertTriangle size={14} />
          <span>{localize(history.error)}</span>
        </div>
      ) : null}
      {busy ? <ProgressBlock stage={history.stage} percent={history.percent} /> : null}

      {report ? (
        <>
          {/* What the back end found worth telling: how an interrupted run was finished or rolled back, a failed check. */}
          {report.warnings.length > 0 ? (
            <div className="vp-stack" data-testid="history-notices">
              {report.warnings.map((warning, index) => (
                <div key={index} className="vp-alert vp-alert-warning vp-alert-row">
                  <AlertTriangle size={14} aria-hidden="true" />
                  <span>{localize(warning)}</span>
                </div>
              ))}
            </div>
          ) : null}
          <div className="vp-card" data-testid="history-diagnostics">
            <div className="vp-card-head">
              <span className="vp-card-title">
                <Database size={14} /> {t('historyDiagnostics')}
              </span>
              <EarlierInspectionBadge shown={history.reportIsEarlier} />
            </div>
            <div className="vp-grid">
              <div>
                <div className="vp-muted">{t('historyCurrentProvider')}</div>
                <strong data-testid="history-current-provider">{providerShown(report.currentProvider, report.currentProviderName, t)}</strong>
                <div className="vp-muted">{t('historyConfiguredProviders')}</div>
                <span className="vp-mono">{report.configuredProviders.join(', ') || '-'}</span>
              </div>
              <div>
                <div className="vp-muted">{t('historySessionFiles')}</div>
                <strong>{report.sessionFiles}</strong>
                <div className="vp-muted">{t('historyArchivedFiles')}</div>
                <strong>{report.archivedSessionFiles}</strong>
              </div>
              <div>
                <div className="vp-muted">{t('historyDatabases')}</div>
                {report.databases.length === 0 ? <strong>{t('none')}</strong> : null}
                {report.databases.map((path) => (
                  <div key={path} className="vp-mono" data-testid="history-database">
                    <PathName path={path} />
                  </div>
                ))}
              </div>
            </div>
          </div>

          <div className="vp-card" data-testid="history-providers">
            <div className="vp-card-head">
              <span className="vp-card-title">{t('historyProvider')}</span>
              <EarlierInspectionBadge shown={history.reportIsEarlier} />
              <span className="vp-muted">{t('historyReadOnlyHint')}</span>
            </div>
            <table className="vp-table">
              <thead>
                <tr>
                  <th>{t('historyProvider')}</th>
                  <th>{t('historyDatabaseRows')}</th>
                  <th>{t('historyRollouts')}</th>
                </tr>
              </thead>
              <tbody>
                {providers.map((provider) => (
                  <tr key={provider}>
                    <td className="vp-mono">{provider}</td>
                    <td>{report.databaseProviders.includes(provider) ? '✓' : '–'}</td>
                    <td>{report.rolloutProviders.includes(provider) ? '✓' : '–'}</td>
                  </tr>
                ))}
              </tbody>
            </table>
          </div>

          <div className="vp-card">
            <div className="vp-card-head">
              <span className="vp-card-title">
                <Clock size={14} /> {t('historySettingsTitle')}
              </span>
              <div className="vp-row">
                {history.unsaved ? <span className="vp-badge vp-badge-warning">{t('historyUnsavedSettings')}</span> : null}
                <button type="button" className="vp-btn vp-btn-primary vp-btn-sm" data-testid="history-save" disabled={busy} onClick={() => void history.save()}>
                  <Save size={14} /> {t('historySaveSettings')}
                </button>
              </div>
            </div>
            {history.settingsError ? (
              <div className="vp-alert vp-alert-danger vp-alert-row" role="alert" data-testid="history-settings-error">
                <AlertTriangle size={14} aria-hidden="true" />
                <span className="vp-break-words">{localize(history.settingsError)}</span>
              </div>
            ) : null}
            <KeepCountField
              id="keep-count"
              label="keepCountLabel"
              hint="historyRetentionHint"
              text={history.keepText}
              onChange={history.setKeepText}
            />
            <label className="vp-checkbox">
              <input
                type="checkbox"
                checked={settings.restorePinnedProjects}
                onChange={(event) => {
                  const restorePinnedProjects = event.target.checked;
                  setSettings((current) => ({ ...current, restorePinnedProjects }));
                }}
              />
              <span>
                {t('historyRestorePinned')}
                <span className="vp-muted" data-testid="history-pinned-hint"> {t('historyPinnedFoldersMustExist')}</span>
              </span>
            </label>
            <div className="vp-field">
              <span>{t('pinnedProjectsLabel')}</span>
              <div className="vp-row">
                <input
                  className="vp-input vp-mono"
                  data-testid="pinned-input"
                  placeholder="/home/you/projects/example"
                  value={projectInput}
                  onChange={(event) => setProjectInput(event.target.value)}
                />
                <button
                  type="button"
                  className="vp-btn vp-btn-sm"
                  data-testid="pinned-add"
                  onClick={() => {
                    const path = projectInput.trim();
                    if (!path) return;
                    setSettings((current) => ({ ...current, pinnedProjects: [...current.pinnedProjects, path] }));
                    setProjectInput('');
                  }}
                >
                  {t('addPinnedProject')}
                </button>
              </div>
              {settings.pinnedProjects.length === 0 ? <span className="vp-muted">{t('historyNoEntries')}</span> : null}
              {settings.pinnedProjects.map((path, index) => (
                <div key={`${path}-${index}`} className="vp-row vp-between" data-testid="pinned-project">
                  <PathName path={path} className="vp-mono" />
                  <button
                    type="button"
                    className="vp-btn vp-btn-ghost vp-btn-sm"
                    aria-label={t('removePinnedProject')}
                    data-testid="pinned-remove"
                    onClick={() =>
                      setSettings((current) => ({ ...current, pinnedProjects: current.pinnedProjects.filter((item) => item !== path) }))
                    }
                  >
                    <Trash2 size={14} />
                  </button>
                </div>
              ))}
            </div>
          </div>

          <div className="vp-card" data-testid="history-backups">
            <div className="vp-card-head">
              <span className="vp-card-title">
                <Archive size={14} /> {t('historyBackups')}
              </span>
              <EarlierInspectionBadge shown={history.reportIsEarlier} />
              <button type="button" className="vp-btn vp-btn-sm" disabled={busy} onClick={() => setCleanupOpen(true)}>
                {t('pruneBackups')}
              </button>
            </div>
            {report.backupListing.length === 0 ? (
              <span className="vp-muted">{t('historyNoEntries')}</span>
            ) : (
              <table className="vp-table">
                <tbody>
                  {report.backupListing.map((backup) => (
                    <tr key={backup.id} data-testid="history-backup">
                      <td>
                        <div className="vp-mono vp-nowrap">{backup.id}</div>
                        <div className="vp-muted" data-testid="history-backup-purpose">
                          {backupPurpose(backup, t)}
                        </div>
                      </td>
                      <td style={{ width: '7rem' }}>
                        <button
                          type="button"
                          className="vp-btn vp-btn-sm"
                          data-testid="history-restore"
                          disabled={busy}
                          onClick={() => {
                            setRestoreTarget(backup.id);
                            void history.checkDesktop();
                          }}
                        >
                          {t('historyRestoreAction')}
                        </button>
                      </td>
                    </tr>
                  ))}
                </tbody>
              </table>
            )}
          </div>
        </>
      ) : null}

      {history.result ? <ResultCard result={history.result} /> : null}
      {history.restoreResult ? <RestoreResultCard restored={history.restoreResult} /> : null}

      <ConfirmDialog
        open={syncConfirm}
        title={t('historySyncConfirmTitle')}
        message={
          <>
            <p>{t('historySyncConfirmHint')}</p>
            <p>{t('historySyncCloseHint')}</p>
            <DesktopStatus state={history.desktop} onCheck={() => void history.checkDesktop()} />
          </>
        }
        testId="history-sync-dialog"
        confirmText={t('historySyncConfirm')}
        cancelText={t('cancel')}
        busy={busy}
        onCancel={() => setSyncConfirm(false)}
        onConfirm={() => {
          setSyncConfirm(false);
          void history.sync();
        }}
      />
      <ConfirmDialog
        open={restoreTarget !== null}
        title={t('historyRestoreTitle')}
        message={
          <>
            <p>{t('historyRestoreHint')}</p>
            <p className="vp-mono">{restoreTarget}</p>
            <p>{t('historyRestoreCloseHint')}</p>
            <DesktopStatus state={history.desktop} onCheck={() => void history.checkDesktop()} />
          </>
        }
        testId="history-restore-dialog"
        confirmText={t('historyRestoreConfirm')}
        cancelText={t('cancel')}
        danger
        busy={busy}
        onCancel={() => setRestoreTarget(null)}
        onConfirm={() => {
          const id = restoreTarget;
          setRestoreTarget(null);
          if (id) void history.restore(id);
        }}
      />
      <Modal
        open={cleanupOpen}
        title={t('historyCleanupTitle')}
        onClose={() => setCleanupOpen(false)}
        footer={
          <>
            <button type="button" className="vp-btn" onClick={() => setCleanupOpen(false)}>
              {t('cancel')}
            </button>
            <button
              type="button"
              className="vp-btn vp-btn-danger"
              disabled={busy || !isValidKeepCount(history.typedKeepCount)}
              onClick={() => {
                setCleanupOpen(false);
                if (history.typedKeepCount !== null) void history.cleanup(history.typedKeepCount);
              }}
            >
              {t('historyCleanup')}
            </button>
          </>
        }
      >
        <KeepCountField
          id="cleanup-keep-count"
          label="historyCleanupKeep"
          text={history.keepText}
          onChange={history.setKeepText}
        />
      </Modal>

      <div className="vp-card vp-row vp-muted">
        <RefreshCw size={14} /> {t('historySyncIdleHint')}
      </div>
    </section>
  );
}
