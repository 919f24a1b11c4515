import { CircleCheck, CircleX, Info, TriangleAlert, X } from 'lucide-react';
import { useLayoutEffect, useRef, type RefObject } from 'react';
import { PathText } from '../components/PathText';
import { useI18n } from '../i18n';
import { appStore, type ToastKind } from '../store/appStore';

const icons: Record<ToastKind, typeof Info> = {
  info: Info,
  success: CircleCheck,
  warning: TriangleAlert,
  error: CircleX,
};

// The room the toasts take at the foot of the window, as a CSS variable the page's scroller keeps
// free below its content, so that no line has to stay under a toast (the card scrolled into view
// stops above them).
const toastRoom = '--vp-toast-room';

function useToastRoom(stack: RefObject<HTMLDivElement | null>, shown: boolean): void {
  useLayoutEffect(() => {
    const root = document.documentElement;
    const node = stack.current;
    if (!shown || !node) {
      root.style.removeProperty(toastRoom);
      return undefined;
    }
    const measure = () => root.style.setProperty(toastRoom, `${Math.ceil(node.getBoundingClientRect().height)}px`);
    measure();
    if (typeof ResizeObserver === 'undefined') return () => root.style.removeProperty(toastRoom);
    const observer = new ResizeObserver(measure);
    observer.observe(node);
    return () => {
      observer.disconnect();
      root.style.removeProperty(toastRoom);
    };
  }, [stack, shown]);
}

export function ToastList() {
  const toasts = appStore((state) => state.toasts);
  const dismissToast = appStore((state) => state.dismissToast);
  const { t, localize } = useI18n();
  const stack = useRef<HTMLDivElement>(null);
  useToastRoom(stack, toasts.length > 0);
  if (toasts.length === 0) return null;
  return (
    <div className="vp-toasts" ref={stack}>
      {toasts.map((toast) => {
        const Icon = icons[toast.kind] ?? Info;
        return (
          <div key={toast.id} className={`vp-toast vp-toast-${toast.kind}`} role="status">
            <Icon size={16} aria-hidden="true" />
            <span className="vp-toast-message">
              <PathText text={localize(toast.message)} />
            </span>
            <button
              type="button"
              className="vp-btn vp-btn-ghost vp-btn-sm"
              aria-label={t('dismiss')}
              onClick={() => dismissToast(toast.id)}
            >
              <X size={12} aria-hidden="true" />
            </button>
          </div>
        );
      })}
    </div>
  );
}
