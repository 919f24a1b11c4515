import { CircleCheck, CircleX, Info, TriangleAlert, X } from 'lucide-react';
import { PathText } from '../components/PathText';
import { useI18n } from '../i18n';
import { appStore, type ToastKind } from '../store/appStore';

const icons: Record<ToastKind, typeof Info> = {
  info: Info,
  success: CircleCheck,
  warning: TriangleAlert,
  error: CircleX,
};

export function ToastList() {
  const toasts = appStore((state) => state.toasts);
  const dismissToast = appStore((state) => state.dismissToast);
  const { t, localize } = useI18n();
  if (toasts.length === 0) return null;
  return (
    <div className="vp-toasts">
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
