import { useCallback, useEffect, useRef, useState } from 'react';
import { failureText } from '../../api/failures';
import { isDesktopRuntime } from '../../api/invoke';
import type { PurifyReport, PurifyScan } from '../../api/purifyRecords';
import { purifyEnvironment, scanEnvironmentPurify } from '../../api/wrappers';
import { appStore } from '../../store/appStore';

export interface PurifyState {
  scan: PurifyScan | null;
  selected: string[];
  scanning: boolean;
  cleaning: boolean;
  confirmOpen: boolean;
  report: PurifyReport | null;
  error: string | null;
}

export interface Purify extends PurifyState {
  runScan: () => Promise<void>;
  /** The user's own scan: what the card said of an earlier cleanup goes with it. */
  rescan: () => Promise<void>;
  toggle: (id: string) => void;
  openConfirm: () => void;
  closeConfirm: () => void;
  clean: () => Promise<void>;
}

/** The purify card's state and its two calls: the scan (on opening, in the desktop program) and the removal. */
export function usePurify(): Purify {
  const [scan, setScan] = useState<PurifyScan | null>(null);
  const [selected, setSelected] = useState<string[]>([]);
  const [scanning, setScanning] = useState(false);
  const [cleaning, setCleaning] = useState(false);
  const [confirmOpen, setConfirmOpen] = useState(false);
  const [report, setReport] = useState<PurifyReport | null>(null);
  const [error, setError] = useState<string | null>(null);
  // Replies that arrive after the card has gone are dropped.
  const mounted = useRef(true);

  const runScan = useCallback(async () => {
    setScanning(true);
    setError(null);
    try {
      const reply = await scanEnvironmentPurify();
      if (!mounted.current) return;
      setScan(reply);
      setSelected(reply.findings.filter((finding) => finding.selected).map((finding) => finding.id));
    } catch (failure) {
      if (mounted.current) setError(failureText(failure));
    } finally {
      if (mounted.current) setScanning(false);
    }
  }, []);

  useEffect(() => {
    mounted.current = true;
    // A plain browser has no machine to scan: the card waits for the user's own scan.
    if (isDesktopRuntime()) void runScan();
    return () => {
      mounted.current = false;
    };
  }, [runScan]);

  const toggle = useCallback((id: string) => {
    setSelected((current) => (current.includes(id) ? current.filter((entry) => entry !== id) : [...current, id]));
  }, []);

  const clean = useCallback(async () => {
    setConfirmOpen(false);
    setCleaning(true);
    setError(null);
    try {
      const reply = await purifyEnvironment(selected);
      appStore.getState().noteConfigurationChanged();
      if (!mounted.current) return;
      // Told in the card's own lines (its summary, a row per category): a toast would lie over them.
      setReport(reply);
      await runScan();
    } catch (failure) {
      if (mounted.current) setError(failureText(failure));
    } finally {
      if (mounted.current) setCleaning(false);
    }
  }, [runScan, selected]);

  const rescan = useCallback(async () => {
    setReport(null);
    await runScan();
  }, [runScan]);

  return {
    scan,
    selected,
    scanning,
    cleaning,
    confirmOpen,
    report,
    error,
    runScan,
    rescan,
    toggle,
    openConfirm: () => setConfirmOpen(true),
    closeConfirm: () => setConfirmOpen(false),
    clean,
  };
}
