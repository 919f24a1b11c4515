import { ShieldCheck } from 'lucide-react';
import { siteBaseUrl } from '../../endpoints/endpointsStore';
import { useI18n } from '../../i18n';

export function SignInView() {
  const { t } = useI18n();
  return (
    <div className="vp-login-card vp-card">
      <div className="vp-stack">
        <h1 className="vp-card-title">{t('loginTitle')}</h1>
        <p className="vp-muted">{t('loginHint')}</p>
        <div className="vp-row vp-muted" style={{ flexWrap: 'nowrap', alignItems: 'flex-start' }}>
          <ShieldCheck size={14} aria-hidden="true" style={{ flex: '0 0 auto', marginTop: '0.2rem' }} />
          <span>{t('securityNote')}</span>
        </div>
        <span className="vp-mono vp-muted vp-break">{siteBaseUrl()}</span>
      </div>
    </div>
  );
}
