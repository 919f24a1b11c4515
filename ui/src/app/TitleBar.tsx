import { Minus, Square, X } from 'lucide-react';
import { useEffect, useState, type MouseEvent } from 'react';
import { hasProgramWindow } from '../api/invoke';
import { useI18n } from '../i18n';
import { appStore } from '../store/appStore';
import { afterNextPaint } from './afterNextPaint';

type WindowClient = typeof import('../api/window')['currentWindow'];

const loadWindowClient = (): Promise<WindowClient> => import('../api/window').then((module) => module.currentWindow);

// Window calls fail silently: the buttons are a convenience over the system title bar.
function withWindow(action: (client: WindowClient) => Promise<unknown>): void {
  loadWindowClient()
    .then(action)
    .catch(() => {});
}

export function TitleBar() {
  const { t } = useI18n();
  const email = appStore((state) => state.session?.user?.email);
  // In a browser tab the program has no window to move, maximise or close: the tab's own controls serve.
  const windowed = hasProgramWindow();
  const [maximized, setMaximized] = useState(false);

  useEffect(() => {
    if (!windowed) return;
    let cancelled = false;
    let stopListening: (() => void) | null = null;
    const refresh = (client: WindowClient) =>
      client
        .isMaximized()
        .then((value) => {
          if (!cancelled) setMaximized(value);
        })
        .catch(() => {});
    // Asked once the page is painted: the button shows "maximise" until the window says otherwise.
    afterNextPaint(() => {
      if (cancelled) return;
      loadWindowClient()
        .then((client) => {
          if (cancelled) return;
          void refresh(client);
          client
            .onResized(() => void refresh(client))
            .then((stop) => {
              if (cancelled) stop();
              else stopListening = stop;
            })
            .catch(() => {});
        })
        .catch(() => {});
    });
    return () => {
      cancelled = true;
      stopListening?.();
    };
  }, [windowed]);

  const onDragPress = (event: MouseEvent) => {
    if (!windowed || event.button !== 0) return;
    if (event.detail === 2) withWindow((client) => client.toggleMaximize());
    else if (event.detail === 1) withWindow((client) => client.startDragging());
  };

  return (
    <header className="vp-titlebar">
      <div className="vp-drag" data-varnel-drag-region="" onMouseDown={onDragPress}>
        <span data-varnel-drag-region="">{t('brandTitle')}</span>
        {email ? (
          <span className="vp-titlebar-email" data-varnel-drag-region="">
            {email}
          </span>
        ) : null}
      </div>
      {windowed ? (
        <div className="vp-window-buttons">
          <button
            type="button"
            title={t('minimizeWindow')}
            aria-label={t('minimizeWindow')}
            onClick={() => withWindow((client) => client.minimize())}
          >
            <Minus size={14} aria-hidden="true" />
          </button>
          <button
            type="button"
            title={maximized ? t('restore') : t('maximizeWindow')}
            aria-label={maximized ? t('restore') : t('maximizeWindow')}
            onClick={() => withWindow((client) => client.toggleMaximize())}
          >
            <Square size={12} aria-hidden="true" />
          </button>
          <button type="button" title={t('close')} aria-label={t('close')} onClick={() => withWindow((client) => client.close())}>
            <X size={14} aria-hidden="true" />
          </button>
        </div>
      ) : null}
    </header>
  );
}
