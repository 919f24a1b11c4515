import { Check, CircleCheck, Eraser, Info, LoaderCircle, RefreshCw, ShieldCheck, TriangleAlert, X } from 'lucide-react';
import { useEffect, useRef } from 'react';
import type { PurifyFinding, PurifyOutcome, PurifyReport } from '../../api/purifyRecords';
import { ConfirmDialog } from '../../components/ConfirmDialog';
import { useI18n, type DictionaryKey } from '../../i18n';
import { PathText } from '../../components/PathText';
import {
  answerText,
  changedLines,
  looseWarnings,
  outcomeMark,
  outcomeMessage,
  purifySummary,
  showsBackup,
  unreadAfterCleanup,
  type OutcomeMark,
  type PurifyResult,
} from './purifyOutcome';
import { nothingFoundWords, purifyWarningWords } from './purifyWarnings';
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

// Each row's mark: a category that did all it was asked, one that did part, one that did nothing.
const marks: Record<OutcomeMark, { Icon: typeof Check; className: string; label: DictionaryKey }> = {
  done: { Icon: Check, className: 'vp-text-success', label: 'purifyOutcomeDone' },
  partial: { Icon: TriangleAlert, className: 'vp-text-warning', label: 'purifyOutcomePartial' },
  failed: { Icon: X, className: 'vp-text-danger', label: 'purifyOutcomeFailed' },
};

const summaryLooks: Record<PurifyResult, { Icon: typeof Check; className: string }> = {
  cleaned: { Icon: CircleCheck, className: 'vp-alert vp-alert-success vp-alert-row' },
  partial: { Icon: TriangleAlert, className: 'vp-alert vp-alert-warning vp-alert-row' },
  refused: { Icon: TriangleAlert, className: 'vp-alert vp-alert-warning vp-alert-row' },
  failed: { Icon: TriangleAlert, className: 'vp-alert vp-alert-danger vp-alert-row' },
  unchanged: { Icon: Info, className: 'vp-alert vp-alert-row vp-muted' },
};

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
  const nothingFound = nothingFoundWords(scan, t, categoryLabel, unreadAfterCleanup(report));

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
          <span className="vp-mono vp-break-words vp-section-hint">
            <PathText text={finding.target} />
          </span>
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
        {nothingFound.clean ? <ShieldCheck size={14} aria-hidden="true" /> : <Info size={14} aria-hidden="true" />}
        <span data-testid="purify-clean-note">{nothingFound.note}</span>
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
          <span className={nothingFound.badgeClass} data-testid="purify-badge">
            {nothingFound.badge}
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
                    <span
                      className={`${words.detailIsReaders ? 'vp-mono ' : ''}vp-section-hint vp-break-words`}
                      data-testid="purify-warning-detail"
                    >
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
      {report ? <PurifyReportLines report={report} categoryLabel={categoryLabel} /> : null}
      <div className="vp-row">
        <button type="button" className="vp-btn" disabled={busy} onClick={() => void purify.rescan()} data-testid="purify-scan">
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
                  <span className="vp-badge">{categoryLabel(finding.category)}</span>
                  <strong className="vp-break-words">{localize(finding.title)}</strong>
                  <span className="vp-mono vp-break-words vp-section-hint">
                    <PathText text={finding.target} />
                  </span>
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

function OutcomeRow({ outcome, report, categoryLabel }: { outcome: PurifyOutcome; report: PurifyReport; categoryLabel: (category: string) => string }) {
  const { t, localize, language } = useI18n();
  const mark = marks[outcomeMark(outcome)];
  const message = outcomeMessage(outcome, report, { t, language });
  return (
    <div className="vp-row vp-purify-outcome" data-testid="purify-outcome" data-mark={outcomeMark(outcome)}>
      {/* The mark in words beside its sign, for every reader. */}
      <span className={`vp-row vp-purify-mark ${mark.className}`} data-testid="purify-outcome-mark">
        <mark.Icon size={14} aria-hidden="true" />
        {t(mark.label)}
      </span>
      <span>{categoryLabel(outcome.category)}</span>
      {outcome.id.endsWith(':batch') ? null : <strong>{localize(outcome.title)}</strong>}
      {outcome.changed.length > 0 ? (
        <span className="vp-mono vp-break-words vp-section-hint" data-testid="purify-outcome-changed">
          <PathText text={changedLines(outcome, { t, language }).join(' · ')} />
        </span>
      ) : null}
      {message ? (
        <span className={`vp-break-words ${outcome.success ? 'vp-text-warning' : 'vp-muted'}`} data-testid="purify-outcome-message">
          <PathText text={message} />
        </span>
      ) : null}
    </div>
  );
}

/** How the cleanup ended: one line for the whole, a row per category, what no row says, and the backup. */
function PurifyReportLines({ report, categoryLabel }: { report: PurifyReport; categoryLabel: (category: string) => string }) {
  const { t, language } = useI18n();
  // The cleanup's outcome is told here, not in a toast: brought into view as it arrives.
  const lines = useRef<HTMLDivElement>(null);
  useEffect(() => {
    lines.current?.scrollIntoView?.({ block: 'nearest' });
  }, [report]);
  const summary = purifySummary(report, t);
  const look = summaryLooks[summary.result];
  const loose = looseWarnings(report);
  return (
    <div className="vp-stack vp-stack-tight" data-testid="purify-report" data-result={summary.result} ref={lines}>
      <div className={look.className} data-testid="purify-summary">
        <look.Icon size={14} aria-hidden="true" />
        <span>{summary.text}</span>
      </div>
      {report.outcomes.map((outcome) => (
        <OutcomeRow key={outcome.id} outcome={outcome} report={report} categoryLabel={categoryLabel} />
      ))}
      {loose.map((warning, index) => (
        <span key={index} className="vp-row vp-purify-outcome vp-muted" data-testid="purify-report-warning">
          <TriangleAlert size={14} className="vp-text-warning" aria-hidden="true" />
          <span className="vp-break-words">
            <PathText text={answerText(warning, null, { t, language })} />
          </span>
        </span>
      ))}
      {showsBackup(report) ? (
        <span className="vp-mono vp-section-hint" data-testid="purify-backup-id">
          {t('labelledValue', { label: t('purifyBackupId'), value: report.backupId })}
        </span>
      ) : null}
    </div>
  );
}
