import { ArrowLeft, Eye, EyeOff, LogIn, LoaderCircle } from 'lucide-react';
import { useId, type Dispatch, type SetStateAction } from 'react';
import type { AuthHook, PasswordForm } from '../../hooks/useAuth';
import { useI18n } from '../../i18n';

export interface PasswordTabState {
  form: PasswordForm;
  showPassword: boolean;
  /** Left by a successful sign-in, or by going back to change the e-mail or password. */
  secondFactorStep: boolean;
  accountLine: string;
  message: string | null;
  /** A request of the sign-in (the code it now needs) is no failure and is not shown as one. */
  messageIsRequest?: boolean;
}

/** Password login: e-mail and password, with the six-digit code when the account asks for it. */
export function PasswordTab({
  auth,
  state,
  onChange,
}: {
  auth: AuthHook;
  state: PasswordTabState;
  onChange: Dispatch<SetStateAction<PasswordTabState>>;
}) {
  const { t, localize } = useI18n();
  const id = useId();
  const { form } = state;
  const setField = (field: keyof PasswordForm, value: string) =>
    onChange((current) => ({ ...current, form: { ...current.form, [field]: value } }));

  const submit = async () => {
    onChange((current) => ({ ...current, message: null, messageIsRequest: false }));
    const outcome = await auth.submitPasswordLogin(form);
    onChange((current) => {
      let next = current;
      const codeRequested = outcome.requires2fa === true && !current.secondFactorStep;
      if (codeRequested) {
        next = {
          ...next,
          secondFactorStep: true,
          accountLine: outcome.userEmailMasked || current.form.email.trim(),
          form: { ...next.form, password: '' },
        };
      }
      if (!outcome.ok) next = { ...next, message: outcome.error || t('error'), messageIsRequest: codeRequested };
      return next;
    });
  };

  const backToPassword = () => {
    auth.abandonSecondFactor();
    onChange((current) => ({
      ...current,
      secondFactorStep: false,
      accountLine: '',
      message: null,
      messageIsRequest: false,
      form: { ...current.form, password: '', totp: '' },
    }));
  };

  return (
    <div className="vp-stack" role="tabpanel">
      <p className="vp-muted">{t('nativeLoginHint')}</p>
      {state.message ? (
        <div
          className={state.messageIsRequest ? 'vp-alert' : 'vp-alert vp-alert-danger'}
          role={state.messageIsRequest ? 'status' : 'alert'}
          data-testid="signin-form-message"
          data-kind={state.messageIsRequest ? 'request' : 'error'}
        >
          {localize(state.message)}
        </div>
      ) : null}
      {state.secondFactorStep ? (
        <div className="vp-row vp-between">
          <p className="vp-muted vp-break" data-testid="signin-account-line">
            {t('verifyingAccount', { account: state.accountLine })}
          </p>
          <button
            type="button"
            className="vp-btn vp-btn-ghost vp-btn-sm"
            data-testid="signin-change-account"
            disabled={auth.loading}
            onClick={backToPassword}
          >
            <ArrowLeft size={14} aria-hidden="true" />
            {t('signInChangeAccount')}
          </button>
        </div>
      ) : (
        <div className="vp-field">
          <label htmlFor={`${id}-email`}>{t('email')}</label>
          <input
            id={`${id}-email`}
            className="vp-input"
            type="email"
            autoComplete="username"
            placeholder="name@example.com"
            data-testid="signin-email"
            value={form.email}
            onChange={(event) => setField('email', event.target.value)}
          />
        </div>
      )}
      {state.secondFactorStep ? null : (
        <div className="vp-field">
          <label htmlFor={`${id}-password`}>{t('password')}</label>
          <div className="vp-input-action">
            <input
              id={`${id}-password`}
              className="vp-input"
              type={state.showPassword ? 'text' : 'password'}
              autoComplete="current-password"
              data-testid="signin-password"
              value={form.password}
              onChange={(event) => setField('password', event.target.value)}
            />
            <button
              type="button"
              className="vp-btn vp-btn-ghost vp-btn-sm"
              title={state.showPassword ? t('hidePasswordLogin') : t('usePasswordLogin')}
              aria-label={state.showPassword ? t('hidePasswordLogin') : t('usePasswordLogin')}
              aria-pressed={state.showPassword}
              onClick={() => onChange((current) => ({ ...current, showPassword: !current.showPassword }))}
            >
              {state.showPassword ? <EyeOff size={14} aria-hidden="true" /> : <Eye size={14} aria-hidden="true" />}
            </button>
          </div>
        </div>
      )}
      <div className="vp-field">
        <label htmlFor={`${id}-totp`}>{t('totpTitle')}</label>
        <input
          id={`${id}-totp`}
          className="vp-input vp-mono vp-totp"
          inputMode="numeric"
          autoComplete="one-time-code"
          placeholder="000000"
          data-testid="signin-totp"
          value={form.totp}
          onChange={(event) => setField('totp', event.target.value.replace(/\D/g, '').slice(0, 6))}
        />
        <span className="vp-section-hint" data-testid="signin-totp-hint">{t(state.secondFactorStep ? 'totpHint' : 'totpOptionalHint')}</span>
      </div>
      <button type="button" className="vp-btn vp-btn-primary" data-testid="signin-submit" disabled={auth.loading} onClick={() => void submit()}>
        {auth.loading ? <LoaderCircle size={14} className="vp-spin" aria-hidden="true" /> : <LogIn size={14} aria-hidden="true" />}
        {auth.loading ? t('signingIn') : t('signIn')}
      </button>
    </div>
  );
}
