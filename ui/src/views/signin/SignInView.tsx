import { ShieldCheck } from 'lucide-react';
import { useState } from 'react';
import { useEndpointsStore } from '../../store/endpointsStore';
import { useAuth } from '../../hooks/useAuth';
import { useI18n } from '../../i18n';
import { PairingTab } from './PairingTab';
import { PasswordTab, type PasswordTabState } from './PasswordTab';

type SignInTab = 'pairing' | 'password';

const initialPasswordState: PasswordTabState = {
  form: { email: '', password: '', totp: '' },
  showPassword: false,
  secondFactorStep: false,
  accountLine: '',
  message: null,
};

/** The sign-in card: browser pairing or password. It holds its own `useAuth`, apart from the shell's. */
export function SignInView() {
  const { t } = useI18n();
  const auth = useAuth();
  const [tab, setTab] = useState<SignInTab>('pairing');
  // Kept here so switching tabs keeps what was typed.
  const [passwordState, setPasswordState] = useState<PasswordTabState>(initialPasswordState);
  // The site of the program's own addresses: the browser sign-in opens its pages.
  const siteBase = useEndpointsStore((state) => state.endpoints.siteBase);

  const tabButton = (key: SignInTab, label: string) => (
    <button
      type="button"
      role="tab"
      aria-selected={tab === key}
      data-testid={`signin-tab-${key}`}
      className={tab === key ? 'vp-btn vp-btn-sm vp-btn-primary' : 'vp-btn vp-btn-sm'}
      onClick={() => setTab(key)}
    >
      {label}
    </button>
  );

  return (
    <div className="vp-login-card vp-card" data-testid="signin-view">
      <div className="vp-stack vp-signin">
        <h1 className="vp-card-title">{t('loginTitle')}</h1>
        <p className="vp-muted">{t('loginHint')}</p>
        <div className="vp-row vp-signin-tabs" role="tablist">
          {tabButton('pairing', t('websiteLoginTab'))}
          {tabButton('password', t('secretKeyTab'))}
        </div>
        {/* Each tab shows its own failure beside the control that caused it, once. */}
        {tab === 'pairing' ? (
          <PairingTab auth={auth} onStart={() => setPasswordState((state) => ({ ...state, message: null }))} />
        ) : (
          <PasswordTab auth={auth} state={passwordState} onChange={setPasswordState} />
        )}
        <div className="vp-row vp-muted vp-signin-security">
          <ShieldCheck size={14} aria-hidden="true" />
          <span>{t('securityNote')}</span>
        </div>
        <span className="vp-mono vp-muted vp-break" data-testid="signin-site">
          {siteBase}
        </span>
      </div>
    </div>
  );
}
