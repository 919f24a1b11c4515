import { Copy, ExternalLink } from 'lucide-react';
import { useEffect, useState } from 'react';
import { writeClipboardText } from '../api/clipboard';
import { shellEvents } from '../api/commands';
import { isDesktopRuntime, subscribe } from '../api/invoke';
import { addressForDisplay, browserHandOffStore } from '../store/browserHandOff';
import { useI18n } from '../i18n';
import { Modal } from './Modal';

type CopyState = 'idle' | 'copied' | 'failed';

/** Says that the browser could not be opened and offers the address to copy. */
export function BrowserHandOffDialog() {
  const { t } = useI18n();
  const address = browserHandOffStore((state) => state.failedAddress);
  const dismiss = browserHandOffStore((state) => state.dismiss);
  const [copy, setCopy] = useState<CopyState>('idle');

  useEffect(() => setCopy('idle'), [address]);

  // A link opened from one of the window's own pages (the shop, usage, studio) has no caller
  // waiting for the opener: the program tells the page instead.
  useEffect(() => {
    if (!isDesktopRuntime()) return undefined;
    return subscribe<{ url?: unknown }>(shellEvents.browserOpenFailed, (payload) => {
      if (typeof payload?.url === 'string') browserHandOffStore.getState().show(payload.url);
    });
  }, []);

  const copyAddress = async () => {
    if (address === null) return;
    try {
      await writeClipboardText(address);
      setCopy('copied');
    } catch {
      setCopy('failed');
    }
  };

  return (
    <Modal
      open={address !== null}
      title={
        <span className="vp-row">
          <ExternalLink size={16} aria-hidden="true" />
          {t('browserNotOpenedTitle')}
        </span>
      }
      onClose={dismiss}
      testId="browser-handoff-dialog"
      footer={
        <>
          <button type="button" className="vp-btn" onClick={dismiss}>
            {t('close')}
          </button>
          <button type="button" className="vp-btn vp-btn-primary" data-testid="browser-handoff-copy" onClick={() => void copyAddress()}>
            <Copy size={14} aria-hidden="true" />
            {t('browserAddressCopy')}
          </button>
        </>
      }
    >
      <div className="vp-stack">
        <p>{t('browserNotOpened')}</p>
        <code className="vp-mono vp-break-words vp-handoff-address" data-testid="browser-handoff-address">
          {address === null ? '' : addressForDisplay(address)}
        </code>
        {copy !== 'idle' ? (
          <p className={copy === 'copied' ? 'vp-muted' : 'vp-text-danger'} role="status" data-testid="browser-handoff-copy-state">
            {t(copy === 'copied' ? 'browserAddressCopied' : 'browserAddressCopyFailed')}
          </p>
        ) : null}
      </div>
    </Modal>
  );
}
