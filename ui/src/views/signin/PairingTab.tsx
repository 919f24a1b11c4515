import { CircleCheck, CircleX, Copy, ExternalLink, LoaderCircle, X } from 'lucide-react';
import type { AuthHook } from '../../hooks/useAuth';
import { pairingGroupOf, pairingPhases } from '../../hooks/auth/pairingPhases';
import { useI18n } from '../../i18n';

const alertClass = { success: 'vp-alert-success', failed: 'vp-alert-danger', waiting: 'vp-alert-warning', none: 'vp-alert-warning' };

/** Browser login: a pairing code, the relay's page opened in the system browser, and polling. */
export function PairingTab({ auth, onStart }: { auth: AuthHook; onStart: () => void }) {
  const { t, localize } = useI18n();
  const { pairing, pairingPhase: phase, pairingMessage, loading } = auth;
  const group = pairingGroupOf(phase);
  const label = pairingPhases[phase].label;
  const showStart = phase === 'idle' || phase === 'starting' || (group === 'failed' && !pairing);
  const StatusIcon = group === 'success' ? CircleCheck : group === 'failed' ? CircleX : LoaderCircle;

  return (
    <div className="vp-stack" role="tabpanel">
      <p className="vp-muted">{t('websiteLoginHint')}</p>
      {showStart ? (
        <button
          type="button"
          className="vp-btn vp-btn-primary"
          data-testid="pairing-start"
          disabled={loading}
          onClick={() => {
            onStart();
            void auth.openAuthorizationPage();
          }}
        >
          {loading ? <LoaderCircle size={14} className="vp-spin" aria-hidden="true" /> : <ExternalLink size={14} aria-hidden="true" />}
          {loading ? t('pairingStarting') : group === 'failed' ? t('restartLogin') : t('openWebsiteLogin')}
        </button>
      ) : null}
      {phase !== 'idle' && label ? (
        <div
          className={`vp-alert vp-alert-row ${alertClass[group]}`}
          role="status"
          data-testid="pairing-status"
          data-phase={phase}
        >
          <StatusIcon size={14} className={group === 'waiting' || group === 'none' ? 'vp-spin' : undefined} aria-hidden="true" />
          <div className="vp-stack vp-stack-tight">
            <strong>{t(label)}</strong>
            {pairingMessage ? (
              <span className="vp-muted vp-break-words" data-testid="pairing-message">
                {localize(pairingMessage)}
              </span>
            ) : null}
          </div>
        </div>
      ) : null}
      {pairing ? (
        <div className="vp-stack">
          <span className="vp-muted vp-center">{t('pairingCode')}</span>
          <div className="vp-pairing-code" aria-label={t('labelledValue', { label: t('pairingCode'), value: pairing.userCode })} data-testid="pairing-code">
            {pairing.userCode}
          </div>
          <span className="vp-muted vp-center vp-section-hint">{t('pairingCodeHint')}</span>
          <span className="vp-mono vp-muted vp-break" data-testid="pairing-url">
            {pairing.verificationUrl}
          </span>
          {group === 'waiting' ? (
            <div className="vp-row">
              <button
                type="button"
                className="vp-btn vp-btn-primary vp-btn-sm"
                data-testid="pairing-reopen"
                disabled={loading}
                onClick={() => void auth.openAuthorizationPage()}
              >
                <ExternalLink size={13} aria-hidden="true" />
                {t('reopenBrowser')}
              </button>
              <button type="button" className="vp-btn vp-btn-sm" data-testid="pairing-copy" onClick={() => void auth.copyAuthorizationUrl()}>
                <Copy size={13} aria-hidden="true" />
                {t('copyAuthorizationUrl')}
              </button>
              <button type="button" className="vp-btn vp-btn-sm" data-testid="pairing-cancel" onClick={() => void auth.cancelPairing()}>
                <X size={13} aria-hidden="true" />
                {t('cancel')}
              </button>
            </div>
          ) : null}
          {group === 'failed' ? (
            <button
              type="button"
              className="vp-btn vp-btn-primary vp-btn-sm"
              data-testid="pairing-restart"
              disabled={loading}
              onClick={() => void auth.startPairing()}
            >
              <ExternalLink size={13} aria-hidden="true" />
              {t('restartLogin')}
            </button>
          ) : null}
        </div>
      ) : null}
    </div>
  );
}
