import { Check, ChevronDown, Search } from 'lucide-react';
import { useEffect, useId, useLayoutEffect, useRef, useState, type KeyboardEvent } from 'react';
import { createPortal } from 'react-dom';
import type { KeyGroup } from '../../../api/types';
import { useI18n } from '../../../i18n';
import { GroupBadge, GroupRatePill } from './GroupBadge';
import { popupPlacement, type PopupPlacement } from './popupPlacement';

/** The text an option is searched by: name and description, lower-cased for the user's locale. */
const searchText = (group: KeyGroup, locale: string) => `${group.name} ${group.description ?? ''}`.toLocaleLowerCase(locale);

/** A searchable list of key groups in a popup over everything, dialogs included. */
export function GroupPicker({
  groups,
  value,
  onPick,
  disabled = false,
  errorId,
}: {
  groups: readonly KeyGroup[];
  value: number | null;
  onPick: (group: KeyGroup) => void;
  disabled?: boolean;
  /** The id of the message that says the choice is wanted, while there is one. */
  errorId?: string;
}) {
  const { t, locale } = useI18n();
  const listId = useId();
  const triggerRef = useRef<HTMLButtonElement>(null);
  const popupRef = useRef<HTMLDivElement>(null);
  const searchRef = useRef<HTMLInputElement>(null);
  const listRef = useRef<HTMLDivElement>(null);
  const [open, setOpen] = useState(false);
  const [search, setSearch] = useState('');
  const [active, setActive] = useState(0);
  const [placement, setPlacement] = useState<PopupPlacement | null>(null);

  const query = search.trim().toLocaleLowerCase(locale);
  const shown = groups.filter((group) => searchText(group, locale).includes(query));
  const current = groups.find((group) => group.id === value) ?? null;
  const activeGroup = shown[active] ?? null;
  const optionId = (group: KeyGroup) => `${listId}-${group.id}`;

  const place = () => {
    const box = triggerRef.current?.getBoundingClientRect();
    if (box) setPlacement(popupPlacement(box, window.innerWidth, window.innerHeight));
  };

  const openPopup = () => {
    setSearch('');
    setActive(Math.max(0, groups.findIndex((group) => group.id === value)));
    place();
    setOpen(true);
  };
  const close = (refocus: boolean) => {
    setOpen(false);
    if (refocus) triggerRef.current?.focus();
  };
  const pick = (group: KeyGroup) => {
    onPick(group);
    close(true);
  };

  useEffect(() => {
    if (open) searchRef.current?.focus();
  }, [open]);

  // While open: follow the trigger on resize and scroll, close on a press or focus elsewhere.
  useEffect(() => {
    if (!open) return;
    const outside = (target: EventTarget | null) =>
      !(target instanceof Node) || !(popupRef.current?.contains(target) || triggerRef.current?.contains(target));
    const onPress = (event: Event) => {
      if (outside(event.target)) setOpen(false);
    };
    window.addEventListener('resize', place);
    document.addEventListener('scroll', place, true);
    document.addEventListener('mousedown', onPress, true);
    document.addEventListener('focusin', onPress, true);
    return () => {
      window.removeEventListener('resize', place);
      document.removeEventListener('scroll', place, true);
      document.removeEventListener('mousedown', onPress, true);
      document.removeEventListener('focusin', onPress, true);
    };
  }, [open]);

  // Keep the active option in view.
  useLayoutEffect(() => {
    const list = listRef.current;
    const option = activeGroup ? document.getElementById(optionId(activeGroup)) : null;
    if (!open || !list || !option) return;
    const top = option.offsetTop - list.offsetTop;
    const bottom = top + option.offsetHeight;
    if (top < list.scrollTop) list.scrollTop = top;
    else if (bottom > list.scrollTop + list.clientHeight) list.scrollTop = bottom - list.clientHeight;
  });

  const onSearchKey = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === 'Escape') {
      // The dialog underneath must stay open.
      event.preventDefault();
      event.stopPropagation();
      close(true);
    } else if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      event.preventDefault();
      const step = event.key === 'ArrowDown' ? 1 : -1;
      setActive((index) => Math.max(0, Math.min(shown.length - 1, index + step)));
    } else if (event.key === 'Enter') {
      event.preventDefault();
      if (activeGroup) pick(activeGroup);
    } else if (event.key === 'Tab') {
      event.preventDefault();
      close(true);
    }
  };

  const popup =
    open && placement
      ? createPortal(
          <div
            ref={popupRef}
            className="vx-group-popup"
            data-testid="group-popup"
            style={{
              position: 'fixed',
              left: placement.left,
              width: placement.width,
              maxHeight: placement.maxHeight,
              top: placement.top,
              bottom: placement.bottom,
            }}
          >
            <div className="vx-group-search-row">
              <Search size={14} aria-hidden="true" />
              <input
                ref={searchRef}
                className="vx-group-search"
                role="combobox"
                aria-expanded="true"
                aria-controls={listId}
                aria-label={t('searchGroups')}
                aria-activedescendant={activeGroup ? optionId(activeGroup) : undefined}
                placeholder={t('searchGroups')}
                data-testid="group-search"
                value={search}
                onChange={(event) => {
                  setSearch(event.target.value);
                  setActive(0);
                }}
                onKeyDown={onSearchKey}
              />
            </div>
            <div ref={listRef} id={listId} className="vx-group-options" role="listbox" aria-label={t('keyGroup')}>
              {shown.length === 0 ? (
                <span className="vp-muted vx-group-none" role="status">
                  {t('noGroupMatches')}
                </span>
              ) : (
                shown.map((group, index) => (
                  <button
                    key={group.id}
                    id={optionId(group)}
                    type="button"
                    role="option"
                    tabIndex={-1}
                    aria-selected={group.id === value}
                    className={index === active ? 'is-active' : undefined}
                    data-testid="group-option"
                    data-group-id={group.id}
                    onMouseDown={(event) => event.preventDefault()}
                    onClick={() => pick(group)}
                  >
                    <span className="vx-group-copy">
                      <GroupBadge group={group} />
                      {group.description ? <small className="vp-muted">{group.description}</small> : null}
                    </span>
                    <GroupRatePill group={group} />
                    {group.id === value ? <Check size={14} aria-hidden="true" /> : null}
                  </button>
                ))
              )}
            </div>
          </div>,
          document.body,
        )
      : null;

  return (
    <>
      <button
        ref={triggerRef}
        type="button"
        className="vx-group-trigger"
        aria-label={t('keyGroup')}
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-invalid={errorId ? true : undefined}
        aria-describedby={errorId}
        data-testid="group-trigger"
        disabled={disabled}
        onClick={() => (open ? close(false) : openPopup())}
        onKeyDown={(event) => {
          if (event.key === 'ArrowDown' && !open) {
            event.preventDefault();
            openPopup();
          }
        }}
      >
        {current ? <GroupBadge group={current} /> : <span className="vp-muted">{t('chooseGroup')}</span>}
        <ChevronDown size={14} aria-hidden="true" />
      </button>
      {popup}
    </>
  );
}
