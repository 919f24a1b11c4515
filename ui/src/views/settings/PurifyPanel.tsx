import { Check, Eraser, LoaderCircle, RefreshCw, ShieldCheck, TriangleAlert, X } from 'lucide-react';
import type { PurifyFinding, PurifyScan } from '../../api/purifyRecords';
import { ConfirmDialog } from '../../components/ConfirmDialog';
import { useI18n, type DictionaryKey } from '../../i18n';
import { purifyWarningWords } from './purifyWarnings';
import { usePurify } from './usePurify';

const categoryKeys: Record<string, DictionaryKey> = {
  'claude-desktop': 'purifyCategoryClaudeDesktop',
  'claude-code': 'purifyCategoryClaudeCode',
  codex: 'purifyCategoryCodex',
  'cc-switch': 'purifyCategoryCcSwitch',
};

function severityBadge(severity: string): { key: DictionaryKey; className: string } {
  if (severity === 'high') return { key: 'purifySeverityHigh', className: 'vp-badge vp-badge-danger' };
  if (severity === 'medium') return { key: 'purifySeverityMedium', className: 'vp-badge vp-badge-warning' };
  return { key: 'purifySeverityInfo', className: 'vp-badge' };
}

/**
 * What the card says while it shows no finding: only a scan that read every place is a clean
 * result; a place it could not read is no proof of one, and no scan at all proves nothing. The
 * header's badge says it in a word or two, the card's note in a sentence.
 */
function nothingFoundState(scan: PurifyScan | null): { key: DictionaryKey; badgeKey: DictionaryKey; badge: string } {
  if (!scan) return { key: 'purifyNotScanned', badgeKey: 'purifyBadgeNotScanned', badge: 'vp-badge' };
  if (scan.warnings.length > 0)
    return { key: 'purifyNothingFoundInWhatWasRead', badgeKey: 'purifyBadgeWarnings', badge: 'vp-badge vp-badge-warning' };
  return { key: 'purifyNothingFound', badgeKey: 'purifyBadgeClean', badge: 'vp-badge vp-badge-success' };
}

/** The environment purify card of the settings page. */
export function PurifyPanel() {
  const { t, localize } = useI18n();
  const purify = usePurify();
  const { scan, selected, scanning, cleaning, report, error } = purify;
  const findings = scan?.findings ?? [];
  const categoryLabel = (category: string) => (categoryKeys[category] ? t(categoryKeys[category]) : category);
  const busy = scanning || cleaning;
  // What the confirmation lists: the chosen findings, in the order the scan shows them.
  const chosen = findings.filter((finding) => selected.includes(finding.id));

  // The files the chosen removals write anew, named in the confirmation before anything happens.
  const rewrittenFiles = [
    ...new Set(chosen.filter((finding) => finding.rewritesWholeFile).map((finding) => finding.target)),
  ];
  const nothingFound = nothingFoundState(scan);

  let cleanLabel: DictionaryKey = 'purifyCleanSelected';
  if (cleaning) cleanLabel = 'purifyCleaning';
  else if (findings.length > 0 && selected.length === findings.length) cleanLabel = 'purifyClean';

  const findingCard = (finding: PurifyFinding) => {
    const severity = severityBadge(finding.severity);
    return (
      <label key={finding.id} className="vp-card vp-row vp-purify-finding" data-testid="purify-finding">
        <input
          type="checkbox"
          className="vp-checkbox"
          checked={selected.includes(finding.id)}
          onChange={() => purify.toggle(finding.id)}
          data-testid={`purify-select-${finding.id}`}
        />
        <span className="vp-stack vp-stack-tight">
          <span className="vp-row">
            <span className="vp-badge">{categoryLabel(finding.category)}</span>
            <span className={severity.className}>{t(severity.key)}</span>
          </span>
          <strong className="vp-purify-title">{localize(finding.title)}</strong>
          <span className="vp-muted">{localize(finding.detail)}</span>
          <span className="vp-mono vp-break-words vp-section-hint">{finding.target}</span>
          <span className="vp-muted vp-section-hint">→ {localize(finding.action)}</span>
          {finding.rewritesWholeFile ? (
            <span className="vp-alert vp-alert-warning vp-alert-row" data-testid="purify-rewrite-note">
              <TriangleAlert size={14} aria-hidden="true" />
              <span>{t('purifyRewritesWholeFile')}</span>
            </span>
          ) : null}
        </span>
      </label>
    );
  };

  let body;
  if (scanning) {
    body = (
      <div className="vp-alert vp-alert-row vp-muted" data-testid="purify-scanning">
        <LoaderCircle size={14} className="vp-spin" aria-hidden="true" />
        <span>{t('purifyScanning')}</span>
      </div>
    );
  } else if (findings.length === 0) {
    body = (
      <div className="vp-alert vp-alert-row vp-muted" data-testid="purify-clean">
        <ShieldCheck size={14} aria-hidden="true" />
        <span data-testid="purify-clean-note">{t(nothingFound.key)}</span>
      </div>
    );
  } else {
    body = <div className="vp-stack vp-stack-tight">{findings.map(findingCard)}</div>;
  }

  return (
    <section className="vp-card vp-stack" data-testid="purify-panel">
      <div className="vp-card-head">
        <span className="vp-card-title vp-row">
          <Eraser size={16} aria-hidden="true" />
          {t('purifyTitle')}
        </span>
        {findings.length === 0 ? (
          <span className={nothingFound.badge} data-testid="purify-badge">
            {t(nothingFound.badgeKey, { count: scan?.warnings.length ?? 0 })}
          </span>
        ) : (
          <span className="vp-badge vp-badge-warning" data-testid="purify-count">
            {t('purifyFoundCount', { count: findings.length })}
          </span>
        )}
      </div>
      <p className="vp-muted">{t('purifyHint')}</p>
      {error ? (
        <div className="vp-alert vp-alert-danger vp-alert-row" role="alert" data-testid="purify-error">
          <TriangleAlert size={14} aria-hidden="true" />
          <span>{localize(error)}</span>
        </div>
      ) : null}
      {scan && scan.warnings.length > 0 ? (
        <div className="vp-alert vp-alert-warning vp-stack" data-testid="purify-warnings">
          <strong>{t('purifyWarnings')}</strong>
          <ul className="vp-stack vp-purify-warning-list">
            {scan.warningParts.map((warning, index) => {
              const words = purifyWarningWords(warning, t, localize);
              return (
                <li key={index} className="vp-stack vp-stack-tight" data-testid="purify-warning">
                  <span className="vp-break-words">{words.line}</span>
                  {words.detail ? (
                    <span className="vp-mono vp-section-hint vp-break-words" data-testid="purify-warning-detail">
                      {words.detail}
                    </span>
                  ) : null}
                </li>
              );
            })}
          </ul>
        </div>
      ) : null}
      {body}
      {report ? (
        <div className="vp-stack vp-stack-tight" data-testid="purify-report">
          {report.outcomes.map((outcome) => (
            <div key={outcome.id} className="vp-row vp-purify-outcome">
              {outcome.success ? (
                <Check size={14} className="vp-text-success" aria-label="ok" />
              ) : (
                <X size={14} className="vp-text-danger" aria-label="failed" />
              )}
              <span>{categoryLabel(outcome.category)}</span>
              {outcome.id.endsWith(':batch') ? null : <strong>{localize(outcome.title)}</strong>}
              {outcome.changed.length > 0 ? (
                <span className="vp-mono vp-break-words vp-section-hint">{outcome.changed.map(localize).join(' · ')}</span>
              ) : null}
              {outcome.message ? <span className="vp-muted">{localize(outcome.message)}</span> : null}
            </div>
          ))}
          {report.backupId ? (
            <span className="vp-mono vp-section-hint" data-testid="purify-backup-id">
              {t('labelledValue', { label: t('purifyBackupId'), value: report.backupId })}
            </span>
          ) : null}
        </div>
      ) : null}
      <div className="vp-row">
        <button type="button" className="vp-btn" disabled={busy} onClick={() => void purify.runScan()} data-testid="purify-scan">
          <RefreshCw size={14} className={scanning ? 'vp-spin' : undefined} aria-hidden="true" />
          {t(scan ? 'purifyRescan' : 'purifyScan')}
        </button>
        <button
          type="button"
          className="vp-btn vp-btn-primary"
          disabled={busy || selected.length === 0}
          onClick={purify.openConfirm}
          data-testid="purify-clean"
        >
          {cleaning ? <LoaderCircle size={14} className="vp-spin" aria-hidden="true" /> : null}
          {t(cleanLabel)}
        </button>
      </div>
      <p className="vp-muted vp-section-hint">{t('purifyBackupNote')}</p>
      <ConfirmDialog
        open={purify.confirmOpen}
        title={t('purifyConfirmTitle')}
        message={
          <>
            <p>{t('purifyConfirmBody', { count: chosen.length })}</p>
            <ul className="vp-stack vp-stack-tight vp-purify-confirm-list" data-testid="purify-confirm-item-list">
              {chosen.map((finding) => (
                <li key={finding.id} data-testid="purify-confirm-item">
                  <span className="vp-row">
                    <span className="vp-badge">{categoryLabel(finding.category)}</span>
                    <strong>{localize(finding.title)}</strong>
                  </span>
                  <span className="vp-mono vp-break-words vp-section-hint">{finding.target}</span>
                </li>
              ))}
            </ul>
            {rewrittenFiles.length > 0 ? (
              <span className="vp-alert vp-alert-warning vp-alert-row" data-testid="purify-confirm-rewrite">
                <TriangleAlert size={14} aria-hidden="true" />
                <span className="vp-break-words">{t('purifyConfirmRewrite', { files: rewrittenFiles.join(', ') })}</span>
              </span>
            ) : null}
          </>
        }
        confirmText={t('purifyClean')}
        cancelText={t('cancel')}
        danger
        busy={cleaning}
        onConfirm={() => void purify.clean()}
        onCancel={purify.closeConfirm}
        testId="purify-confirm"
      />
    </section>
  );
}
