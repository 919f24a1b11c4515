import { RefreshCw } from 'lucide-react';

/** A small refresh button named by `label`; it spins, and takes no click, while its refresh runs. */
export function RefreshButton({
  label,
  onRefresh,
  refreshing,
  iconSize,
}: {
  label: string;
  onRefresh: () => void;
  refreshing: boolean;
  iconSize: number;
}) {
  return (
    <button
      type="button"
      className="vp-btn vp-btn-ghost vp-btn-sm"
      title={label}
      aria-label={label}
      disabled={refreshing}
      onClick={onRefresh}
    >
      <RefreshCw size={iconSize} className={refreshing ? 'vp-spin' : undefined} aria-hidden="true" />
    </button>
  );
}
