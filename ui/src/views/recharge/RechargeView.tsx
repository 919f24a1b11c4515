import { Copy, ExternalLink, LoaderCircle, TicketCheck, TriangleAlert, Wallet } from 'lucide-react';
import { useCallback, useEffect, useRef, useState, type FormEvent, type RefObject } from 'react';
import { hasProgramWindow, isDesktopRuntime } from '../../api/invoke';
import type { RedeemResult } from '../../api/types';
import { hideOnlineShop, layoutOnlineShop, openOnlineShop } from '../../api/wrappers';
import { appStore } from '../../store/appStore';
import { formatBalance, messageKeyOf, useI18n } from '../../i18n';
import { trackChildView } from '../embedded/childViewBounds';
import { redeemOutcomeLine } from './redeemOutcome';
import { useRedeem } from './useRedeem';

/**
 * The shop's child view over the placeholder, from mount and again after every theme or language
 * change (the previous run is left first, which hides the view). An answer of a run that has been
 * left changes nothing. A retry opens the view again in place, so the page keeps what was typed.
 * Only the page in the program's window has a shop view.
 */
function useShopView(placeholder: RefObject<HTMLDivElement | null>, theme: string, language: string) {
  const [loaded, setLoaded] = useState(false);
  const [failed, setFailed] = useState(false);
  const [attempt, setAttempt] = useState(0);
  useEffect(() => {
    if (!hasProgramWindow()) return;
    let current = true;
    const leave = trackChildView(placeholder.current, {
      open: (bounds) => {
        openOnlineShop(bounds, theme, language).then(
          () => {
            if (current) setLoaded(true);
          },
          () => {
            if (current) setFailed(true);
          },
        );
      },
      layout: layoutOnlineShop,
      hide: hideOnlineShop,
    });
    return () => {
      current = false;
      leave();
    };
  }, [placeholder, theme, language, attempt]);
  const retry = useCallback(() => {
    setFailed(false);
    setAttempt((count) => count + 1);
  }, []);
  return { loaded, failed, retry };
}

function RedeemOutcome({ result }: { result: RedeemResult }) {
  const { t, localize, language } = useI18n();
  const details = redeemOutcomeLine(result, t);
  // The relay's own words, where the page can say them in its language (the relay writes English);
  // the line below says what the code gave in any case.
  const message = result.message?.trim() ?? '';
  const relayWords = message !== '' && (language === 'en' || messageKeyOf(message) !== null) ? localize(message) : null;
  return (
    <div className="vp-redeem-result" role="status" data-testid="redeem-result">
      <strong>{t('redeemSuccess')}</strong>
      {relayWords ? <span>{relayWords}</span> : null}
      <span className="vp-muted" data-testid="redeem-result-details">
        {details}
      </span>
    </div>
  );
}

function RedeemCard({ redeem }: { redeem: ReturnType<typeof useRedeem> }) {
  const { t, localize } = useI18n();
  const blank = redeem.code.trim() === '';
  const onSubmit = (event: FormEvent) => {
    event.preventDefault();
    if (!redeem.loading && !blank) void redeem.submit();
  };
  return (
    <section className="vp-card vp-redeem-card" data-testid="redeem-card">
      <div className="vp-row">
        <span className="vp-redeem-icon" aria-hidden="true">
          <TicketCheck size={18} />
        </span>
        <div>
          <h2 className="vp-card-title">{t('redeemTitle')}</h2>
          <p className="vp-muted">{t('redeemHint')}</p>
        </div>
      </div>
      <form className="vp-redeem-form" onSubmit={onSubmit}>
        <label className="vp-field">
          <span>{t('redeemCodeLabel')}</span>
          <input
            className="vp-input vp-mono"
            data-testid="redeem-code"
            value={redeem.code}
            placeholder={t('redeemCodePlaceholder')}
            autoComplete="one-time-code"
            spellCheck={false}
            disabled={redeem.loading}
            onChange={(event) => redeem.setCode(event.target.value)}
          />
        </label>
        <button
          type="submit"
          className="vp-btn vp-btn-primary vp-redeem-submit"
          data-testid="redeem-submit"
          disabled={redeem.loading || blank}
        >
          {redeem.loading ? <LoaderCircle size={14} className="vp-spin" aria-hidden="true" /> : null}
          {redeem.loading ? t('redeeming') : t('redeemButton')}
        </button>
      </form>
      <p className="vp-shop-note">{t('redeemCodeHint')}</p>
      {redeem.error ? (
        <div className="vp-alert vp-alert-danger vp-alert-row" role="alert" data-testid="redeem-error">
          <TriangleAlert size={14} aria-hidden="true" />
          <span className="vp-break-words">{localize(redeem.error)}</span>
        </div>
      ) : null}
      {redeem.result ? <RedeemOutcome result={redeem.result} /> : null}
    </section>
  );
}

function ShopCard({ redeem }: { redeem: ReturnType<typeof useRedeem> }) {
  const { t, language } = useI18n();
  const theme = appStore((state) => state.theme);
  const placeholder = useRef<HTMLDivElement>(null);
  const shop = useShopView(placeholder, theme, language);
  const desktop = isDesktopRuntime();
  const windowed = hasProgramWindow();
  return (
    <section className="vp-card vp-shop-card" data-testid="shop-card">
      <div className="vp-between">
        <div>
          <h2 className="vp-card-title">{t('purchaseCodeTitle')}</h2>
          <p className="vp-muted">{t('purchaseCodeHint')}</p>
        </div>
        <div className="vp-shop-actions">
          <button type="button" className="vp-btn vp-btn-sm" onClick={() => void redeem.copyPurchaseLink()}>
            <Copy size={14} aria-hidden="true" />
            {t('copyPurchaseLink')}
          </button>
          <button
            type="button"
            className="vp-btn vp-btn-sm"
            data-testid="shop-open-browser"
            onClick={() => void redeem.openPurchasePage()}
          >
            <ExternalLink size={14} aria-hidden="true" />
            {t('openPurchasePage')}
          </button>
        </div>
      </div>
      <div className="vp-alert vp-alert-warning vp-alert-row vp-shop-note">
        <TriangleAlert size={14} aria-hidden="true" />
        <span>{t('purchaseCodeSecurityNote')}</span>
      </div>
      <div className="vp-shop-frame-wrap" ref={placeholder} data-testid="shop-host">
        {!desktop ? (
          <iframe
            className="vp-shop-frame"
            src={redeem.purchaseUrl}
            title={t('purchaseCodeTitle')}
            loading="lazy"
            referrerPolicy="no-referrer"
            allow="payment"
          />
        ) : !windowed ? (
          <div className="vp-shop-placeholder vp-stack" data-testid="shop-status" data-state="outside-window">
            <span>{t('shopOutsideWindow', { action: t('openPurchasePage') })}</span>
          </div>
        ) : shop.loaded ? null : (
          <div className="vp-shop-placeholder vp-stack" data-testid="shop-status">
            {shop.failed ? (
              <>
                <span>{t('shopLoadFailed')}</span>
                <button type="button" className="vp-btn vp-btn-sm" data-testid="shop-retry" onClick={shop.retry}>
                  {t('retry')}
                </button>
              </>
            ) : (
              <span>{t('loadingShop')}</span>
            )}
          </div>
        )}
      </div>
    </section>
  );
}

export function RechargeView() {
  const { t } = useI18n();
  const balance = appStore((state) => Number(state.session?.user?.balance ?? 0));
  const redeem = useRedeem();
  return (
    <div className="vp-stack" data-testid="recharge-view">
      <div className="vp-page-head">
        <div>
          <h1>{t('recharge')}</h1>
          <p>{t('redeemPageHint')}</p>
        </div>
        <span className="vp-badge vp-badge-success" data-testid="recharge-balance">
          <Wallet size={13} aria-hidden="true" />
          {formatBalance(balance)}
        </span>
      </div>
      <RedeemCard redeem={redeem} />
      <ShopCard redeem={redeem} />
    </div>
  );
}
