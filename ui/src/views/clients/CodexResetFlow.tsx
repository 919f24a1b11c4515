// The Codex environment reset's dialogs: the danger confirmation, the result with its backup, and
// the undo's confirmation. The flow itself is useCodexReset.
import { CircleCheck, TriangleAlert } from 'lucide-react';
import { codexResetHasProblems } from '../../api/configRecords';
import { ConfirmDialog } from '../../components/ConfirmDialog';
import { Modal } from '../../components/Modal';
import { useI18n } from '../../i18n';
import { FailureAlert } from '../../components/FailureAlert';
import type { CodexResetFlow } from './useCodexReset';

export function CodexResetDialogs({ flow }: { flow: CodexResetFlow }) {
  const { t, localize } = useI18n();
  const { report } = flow;
  const problems = report ? codexResetHasProblems(report) : false;
  return (
    <>
      <ConfirmDialog
        open={flow.target !== null}
        danger
        busy={flow.resetting}
        title={t('codexResetConfirmTitle')}
        testId="codex-reset-confirm"
        message={
          <>
            <span>{t('codexResetConfirmHint')}</span>
            <span className="vp-muted">{t('codexResetPreserveHint')}</span>
            <span className="vp-muted">{t('codexSharedConfigurationHint')}</span>
            <FailureAlert text={flow.failure} testId="codex-reset-error" />
          </>
        }
        confirmText={flow.resetting ? t('codexResetRunning') : t('codexEnvironmentReset')}
        cancelText={t('cancel')}
        onConfirm={() => void flow.confirmReset()}
        onCancel={flow.cancelReset}
      />
      <Modal
        open={report !== null}
        wide
        title={t('codexResetResultTitle')}
        testId="codex-reset-result"
        onClose={() => flow.setReport(null)}
        footer={
          <>
            {report?.backupId ? (
              <button type="button" className="vp-btn" disabled={flow.undoing} onClick={() => flow.setUndoTarget(report.backupId)}>
                {t('codexResetUndoAction')}
              </button>
            ) : null}
            <button type="button" className="vp-btn vp-btn-primary" onClick={() => flow.setReport(null)}>
              {t('close')}
            </button>
          </>
        }
      >
        {report ? (
          <div className="vp-stack">
            <div className={`vp-alert vp-alert-row ${problems ? 'vp-alert-warning' : 'vp-alert-success'}`} data-tone={problems ? 'warning' : 'success'}>
              {problems ? <TriangleAlert size={14} aria-hidden="true" /> : <CircleCheck size={14} aria-hidden="true" />}
              {report.backupId ? (
                <span>
                  {t('labelledValue', { label: t('codexResetBackupLabel'), value: '' })}<span className="vp-mono">{report.backupId}</span>
                </span>
              ) : (
                <span data-testid="codex-reset-nothing">{t('codexResetNothingToChange')}</span>
              )}
            </div>
            <strong>{t('codexResetChangedFiles')}</strong>
            {report.changedFiles.length > 0 ? (
              <ul className="vp-mono vp-preview-notes">
                {report.changedFiles.map((file) => (
                  <li key={file}>{file}</li>
                ))}
              </ul>
            ) : (
              <span className="vp-muted">{t('codexResetNoConfigChange')}</span>
            )}
            <strong>{t('codexResetClearedVariables')}</strong>
            <span className="vp-mono">{report.clearedRouteVariables.length > 0 ? report.clearedRouteVariables.join(', ') : t('none')}</span>
            {report.machineRouteVariables.length > 0 ? (
              <div className="vp-alert vp-alert-warning">
                {t('labelledValue', { label: t('codexResetMachineVariables'), value: report.machineRouteVariables.join(t('listSeparator')) })}
              </div>
            ) : null}
            <strong>{t('codexResetComputerUsePaths')}</strong>
            {report.computerUsePaths.length > 0 ? (
              <ul className="vp-mono vp-preview-notes">
                {report.computerUsePaths.map((entry, index) => (
                  <li key={index}>
                    {entry.exists ? '✓' : '×'} {entry.path}
                  </li>
                ))}
              </ul>
            ) : (
              <span className="vp-muted">{t('codexResetNoComputerUsePaths')}</span>
            )}
            <span className="vp-muted">{t('codexResetComputerUseReadOnly')}</span>
            {report.warnings.map((warning, index) => (
              <div key={index} className="vp-alert vp-alert-warning">
                {localize(warning)}
              </div>
            ))}
          </div>
        ) : null}
      </Modal>
      <ConfirmDialog
        open={flow.undoTarget !== null}
        busy={flow.undoing}
        title={t('codexResetUndoConfirmTitle')}
        testId="codex-reset-undo"
        message={
          <>
            <span>{t('codexResetUndoConfirmHint')}</span>
            <span className="vp-muted vp-mono">{flow.undoTarget}</span>
            <FailureAlert text={flow.failure} testId="codex-reset-undo-error" />
          </>
        }
        confirmText={flow.undoing ? t('codexResetUndoRunning') : t('codexResetUndoAction')}
        cancelText={t('cancel')}
        onConfirm={() => void flow.confirmUndo()}
        onCancel={flow.cancelUndo}
      />
    </>
  );
}
