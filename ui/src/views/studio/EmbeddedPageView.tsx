import { ExternalLink, RefreshCw } from 'lucide-react';
import { useCallback, useEffect, useRef, useState, type RefObject } from 'react';
import { failureText } from '../../api/failures';
import { hasProgramWindow, isDesktopRuntime } from '../../api/invoke';
import { handOffToBrowser } from '../../store/browserHandOff';
import type { StudioBounds } from '../../api/types';
import {
  hideOnlineStudio,
  hideOnlineUsage,
  layoutOnlineStudio,
  layoutOnlineUsage,
  openOnlineStudio,
  openOnlineUsage,
  reloadOnlineStudio,
  reloadOnlineUsage,
  restartApplication,
} from '../../api/wrappers';
import { appStore } from '../../store/appStore';
import { siteBaseUrl } from '../../store/endpointsStore';
import { trimTrailingSlashes } from '../../endpoints/rules';
import { messageKeyOf, previewTexts, useI18n, type DictionaryKey } from '../../i18n';
import { boundsOf, trackChildView } from '../embedded/childViewBounds';

/** One of the relay site's pages that the window shows in a child view of its own. */
// The back end's messages that only a restart of the program mends.
const restartMessages: readonly string[] = ['wireShopLoopGone', 'wirePageLoopGone'];

interface SitePage {
  route: 'studio' | 'usage';
  /** Below the site base; also where the browser fallback goes. */
  path: string;
  open: (bounds: StudioBounds) => Promise<unknown>;
  layout: (bounds: StudioBounds) => Promise<unknown>;
  hide: () => Promise<unknown>;
  reload: () => Promise<unknown>;
  title: DictionaryKey;
  /** Said in a plain browser, where there is no program at all. */
  needsDesktop: DictionaryKey;
  loading: DictionaryKey;
  area: DictionaryKey;
}

const studioPage: SitePage = {
  route: 'studio',
  path: '/studio',
  open: openOnlineStudio,
  layout: layoutOnlineStudio,
  hide: hideOnlineStudio,
  reload: reloadOnlineStudio,
  title: 'studio',
  needsDesktop: previewTexts.studioPlaceholder,
  loading: 'studioLoading',
  area: 'studioArea',
};

const usagePage: SitePage = {
  route: 'usage',
  path: '/usage',
  open: openOnlineUsage,
  layout: layoutOnlineUsage,
  hide: hideOnlineUsage,
  reload: reloadOnlineUsage,
  title: 'usageRecords',
  needsDesktop: previewTexts.usagePlaceholder,
  loading: 'usageLoading',
  area: 'usageArea',
};

export function StudioView() {
  return <EmbeddedSitePage page={studioPage} />;
}

export function UsageView() {
  return <EmbeddedSitePage page={usagePage} />;
}

/** The page's address on the relay's site, for the browser, where the user signs in themselves. */
export function sitePageAddress(siteBase: string, path: string): string {
  return trimTrailingSlashes(siteBase) + path;
}

/**
 * The child view of the page while its route is shown: opened at the placeholder on each entry,
 * kept in place, hidden on leaving. Outside the program's window (a browser tab, with or without
 * the program) no view can exist, so nothing is opened.
 */
function useSitePageView(page: SitePage, placeholder: RefObject<HTMLDivElement | null>) {
  const { t } = useI18n();
  const route = appStore((state) => state.route);
  const [loaded, setLoaded] = useState(false);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const [needsRestart, setNeedsRestart] = useState(false);
  const live = useRef(true);

  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  const openAt = useCallback(
    (bounds: StudioBounds) => {
      setBusy(true);
      setError('');
      page
        .open(bounds)
        .then(
          () => {
            if (!live.current) return;
            setLoaded(true);
            setNeedsRestart(false);
          },
          (failure: unknown) => {
            if (!live.current) return;
            const text = failureText(failure);
            setError(text);
            setNeedsRestart(restartMessages.includes(messageKeyOf(text) ?? ''));
          },
        )
        .finally(() => {
          if (live.current) setBusy(false);
        });
    },
    [page],
  );

  const active = route === page.route;
  useEffect(() => {
    if (!hasProgramWindow()) return;
    if (!active) {
      page.hide().catch(() => {});
      return;
    }
    return trackChildView(placeholder.current, { open: openAt, layout: page.layout, hide: page.hide });
  }, [active, page, placeholder, openAt]);

  const retry = useCallback(() => {
    if (hasProgramWindow() && placeholder.current) openAt(boundsOf(placeholder.current));
  }, [openAt, placeholder]);

  const reload = useCallback(async () => {
    setBusy(true);
    try {
      await page.reload();
      appStore.getState().pushToast('success', t('sitePageReloaded'));
    } catch (failure) {
      setError(failureText(failure));
    } finally {
      setBusy(false);
    }
  }, [page, t]);

  return { loaded, error, busy, needsRestart, retry, reload };
}

/** The page's address and a button that hands it to the browser. */
function BrowserFallback({ route, address }: { route: SitePage['route']; address: string }) {
  const { t } = useI18n();
  return (
    <>
      <code className="vp-mono vp-break-words" data-testid={`${route}-address`}>
        {address}
      </code>
      <button type="button" className="vp-btn vp-btn-sm" onClick={() => void handOffToBrowser(address)}>
        <ExternalLink size={14} aria-hidden="true" /> {t('openPageInBrowser')}
      </button>
    </>
  );
}

/** Outside the window: what cannot be, said once, and the browser; no retry that could not help. */
function OutsideWindowNotice({ page, address }: { page: SitePage; address: string }) {
  const { t } = useI18n();
  return (
    <div className="studio-embed-placeholder" data-testid={`${page.route}-status`} data-state="outside-window">
      <div className="studio-embed-fallback" data-testid={`${page.route}-fallback`}>
        <span>{isDesktopRuntime() ? t('sitePageOutsideWindow') : t(page.needsDesktop)}</span>
        <BrowserFallback route={page.route} address={address} />
      </div>
    </div>
  );
}

function EmbeddedSitePage({ page }: { page: SitePage }) {
  const { t, localize } = useI18n();
  const placeholder = useRef<HTMLDivElement>(null);
  const view = useSitePageView(page, placeholder);
  const address = sitePageAddress(siteBaseUrl(), page.path);
  const windowed = hasProgramWindow();

  return (
    <div className="vp-page studio-embed-page" data-testid={`${page.route}-view`}>
      <div className="vp-between studio-embed-head">
        <h1>{t(page.title)}</h1>
        {/* Only a view in the window has a web version to refresh. */}
        {windowed ? (
          <button
            type="button"
            className="vp-btn vp-btn-sm"
            data-testid={`${page.route}-refresh`}
            disabled={view.busy}
            onClick={() => void view.reload()}
          >
            <RefreshCw size={14} aria-hidden="true" />
            {t('sitePageRefresh')}
          </button>
        ) : null}
      </div>
      <div className="studio-embed-host" ref={placeholder} aria-label={t(page.area)} role="region">
        {!windowed ? (
          <OutsideWindowNotice page={page} address={address} />
        ) : view.loaded ? null : (
          <div className="studio-embed-placeholder" data-testid={`${page.route}-status`}>
            {view.error ? (
              <>
                <span className="studio-embed-error">{localize(view.error)}</span>
                {view.needsRestart ? (
                  <button
                    type="button"
                    className="vp-btn vp-btn-primary"
                    onClick={() => void restartApplication().catch(() => {})}
                  >
                    {t('sitePageRestart')}
                  </button>
                ) : (
                  <button type="button" className="vp-btn vp-btn-primary" onClick={view.retry}>
                    {t('retry')}
                  </button>
                )}
                <div className="studio-embed-fallback" data-testid={`${page.route}-fallback`}>
                  <span>{t('pageInBrowserHint')}</span>
                  <BrowserFallback route={page.route} address={address} />
                </div>
              </>
            ) : (
              <span>{view.busy ? t(page.loading) : t('sitePagePreparing')}</span>
            )}
          </div>
        )}
      </div>
    </div>
  );
}
