// The controls every dashboard page is built from; colours come only from the theme tokens.

import * as RadixSwitch from "@radix-ui/react-switch";
import { useRef, useState } from "react";
import type {
  ButtonHTMLAttributes,
  CSSProperties,
  HTMLAttributes,
  InputHTMLAttributes,
  ReactNode,
  SelectHTMLAttributes,
  TextareaHTMLAttributes,
} from "react";
import { reportFailure } from "./report";
import { useAlive } from "./alive";

export function cx(...classes: (string | false | null | undefined)[]): string {
  return classes.filter(Boolean).join(" ");
}

export function PageHeader({ title, description, actions }: { title: ReactNode; description?: ReactNode; actions?: ReactNode }) {
  return (
    <header className="mb-6 flex items-start justify-between gap-4">
      <div className="min-w-0">
        <h1 className="text-2xl font-semibold tracking-tight">{title}</h1>
        {description && <p className="mt-1 text-sm text-muted-foreground">{description}</p>}
      </div>
      {actions && <div className="flex shrink-0 items-center gap-2 whitespace-nowrap">{actions}</div>}
    </header>
  );
}

export function Card({ children, className, style }: { children: ReactNode; className?: string; style?: CSSProperties }) {
  return (
    <section className={cx("rounded-xl border border-border bg-card p-5 text-card-foreground", className)} style={style}>
      {children}
    </section>
  );
}

/** One row of a settings list; further attributes (data-*) go on the row itself, so rows stay siblings. */
export function SettingRow({
  title,
  description,
  control,
  ...rest
}: { title: ReactNode; description?: ReactNode; control: ReactNode } & Omit<HTMLAttributes<HTMLDivElement>, "title" | "className">) {
  return (
    <div {...rest} className="flex items-center justify-between gap-4 border-b border-border py-3 first:pt-0 last:border-b-0 last:pb-0">
      <div className="min-w-0 flex-1">
        <div className="text-sm font-medium">{title}</div>
        {description && <div className="mt-0.5 text-xs text-muted-foreground">{description}</div>}
      </div>
      <div className="shrink-0">{control}</div>
    </div>
  );
}

/** A setting row switched on and off; the switch is named by the row's title. */
export function SwitchRow({
  title,
  description,
  checked,
  disabled,
  onChange,
  ...rest
}: {
  title: string;
  description?: ReactNode;
  checked: boolean;
  disabled?: boolean;
  onChange: (on: boolean) => void;
  "data-testid"?: string;
}) {
  return (
    <SettingRow
      {...rest}
      title={title}
      description={description}
      control={<Switch aria-label={title} checked={checked} disabled={disabled} onChange={onChange} />}
    />
  );
}

/** A setting row with one choice out of a list, named by the row's title. Without a width in
 *  pixels, the list is as wide as its choices. */
export function ChoiceRow({
  title,
  description,
  value,
  options,
  onChange,
  width,
  className,
  ...rest
}: {
  title: string;
  description?: ReactNode;
  value: string;
  options: SelectOption[];
  onChange: (value: string) => void;
  width?: number;
  className?: string;
  "data-testid"?: string;
}) {
  return (
    <SettingRow
      {...rest}
      title={title}
      description={description}
      control={
        <Select
          aria-label={title}
          className={className}
          style={width === undefined ? undefined : { width }}
          value={value}
          options={options}
          onChange={onChange}
        />
      }
    />
  );
}

export function LabeledField({ label, hint, children }: { label: ReactNode; hint?: ReactNode; children: ReactNode }) {
  return (
    <label className="block space-y-1.5">
      <span className="block text-sm font-medium">{label}</span>
      {children}
      {hint && <span className="block text-xs text-muted-foreground">{hint}</span>}
    </label>
  );
}

const FIELD =
  "w-full rounded-md border border-input bg-transparent px-3 text-sm outline-none placeholder:text-muted-foreground focus-visible:ring-2 focus-visible:ring-ring/50 disabled:cursor-not-allowed disabled:opacity-50";

export function TextInput({ className, ...props }: InputHTMLAttributes<HTMLInputElement>) {
  return <input type="text" {...props} className={cx(FIELD, "h-9", className)} />;
}

export function TextArea({ className, ...props }: TextareaHTMLAttributes<HTMLTextAreaElement>) {
  return <textarea {...props} className={cx(FIELD, "min-h-20 py-2", className)} />;
}

export interface SelectOption {
  value: string;
  label: ReactNode;
}

export function Select({
  value,
  options,
  onChange,
  className,
  ...props
}: Omit<SelectHTMLAttributes<HTMLSelectElement>, "onChange" | "value"> & {
  value: string;
  options: SelectOption[];
  onChange: (value: string) => void;
}) {
  return (
    <select
      {...props}
      value={value}
      onChange={(e) => onChange(e.target.value)}
      className={cx(FIELD, "h-9 bg-background", className)}
    >
      {options.map((o) => (
        <option key={o.value} value={o.value}>
          {o.label}
        </option>
      ))}
    </select>
  );
}

/** A range input bound to a stored value. While the user moves it (drag, arrows, Home/End, Page
 *  keys), it shows its own position and stores the positions one after another, each after the
 *  one before has answered, skipping those passed meanwhile; so the value stored last is the value
 *  shown, and the next key step starts from what is shown, not from a value still on its way. */
export function RangeInput({
  value,
  min,
  max,
  step = 1,
  onCommit,
  valueText,
  className,
  ...rest
}: Omit<InputHTMLAttributes<HTMLInputElement>, "value" | "min" | "max" | "step" | "onChange" | "type"> & {
  value: number;
  min: number;
  max: number;
  step?: number;
  onCommit: (value: number) => Promise<unknown>;
  /** What a screen reader says for a position ("1.2 s"). */
  valueText?: (value: number) => string;
}) {
  const [held, setHeld] = useState<number | null>(null);
  const wanted = useRef<number | null>(null);
  const busy = useRef(false);
  const alive = useAlive();

  const pump = async () => {
    const current = alive();
    busy.current = true;
    while (wanted.current !== null) {
      const next = wanted.current;
      wanted.current = null;
      await onCommit(next).catch(reportFailure);
    }
    busy.current = false;
    if (current()) setHeld(null);
  };

  return (
    <input
      {...rest}
      type="range"
      min={min}
      max={max}
      step={step}
      value={held ?? value}
      aria-valuetext={valueText?.(held ?? value)}
      onChange={(e) => {
        const next = Number(e.target.value);
        setHeld(next);
        wanted.current = next;
        if (!busy.current) void pump();
      }}
      className={cx("accent-primary", className)}
    />
  );
}

export function Switch({
  checked,
  onChange,
  disabled,
  ...aria
}: {
  checked: boolean;
  onChange: (checked: boolean) => void;
  disabled?: boolean;
  "aria-label"?: string;
  id?: string;
}) {
  return (
    <RadixSwitch.Root
      {...aria}
      checked={checked}
      disabled={disabled}
      onCheckedChange={(next) => {
        if (!disabled) onChange(next);
      }}
      className="relative inline-flex h-5 w-9 shrink-0 cursor-pointer items-center rounded-full bg-input dark:bg-zinc-600 transition-colors outline-none focus-visible:ring-2 focus-visible:ring-ring/50 disabled:cursor-not-allowed disabled:opacity-50 data-[state=checked]:bg-primary"
    >
      <RadixSwitch.Thumb className="pointer-events-none block size-4 translate-x-0.5 rounded-full bg-white shadow-sm transition-transform data-[state=checked]:translate-x-[18px]" />
    </RadixSwitch.Root>
  );
}

export type ButtonVariant = "default" | "secondary" | "outline" | "ghost" | "destructive" | "chip" | "overlayGhost";
export type ButtonSize = "default" | "sm" | "xs" | "icon" | "iconSm";

const VARIANTS: Record<ButtonVariant, string> = {
  default: "bg-primary text-primary-foreground hover:bg-primary/90",
  secondary: "bg-muted text-foreground hover:bg-muted/80",
  outline: "border border-border bg-transparent hover:bg-muted",
  ghost: "bg-transparent hover:bg-muted",
  destructive: "bg-destructive-solid text-white hover:bg-destructive-solid/90",
  chip: "rounded-full bg-overlay-chip text-overlay-fg hover:bg-overlay-chip-hover",
  overlayGhost: "bg-transparent text-overlay-muted hover:bg-overlay-chip hover:text-overlay-fg",
};

const SIZES: Record<ButtonSize, string> = {
  default: "h-9 px-4 text-sm",
  sm: "h-7 px-3 text-xs",
  xs: "h-6 px-2 text-xs",
  icon: "size-8",
  iconSm: "size-6",
};

export function Button({
  variant = "default",
  size = "default",
  type = "button",
  className,
  ...props
}: ButtonHTMLAttributes<HTMLButtonElement> & { variant?: ButtonVariant; size?: ButtonSize }) {
  return (
    <button
      type={type}
      {...props}
      className={cx(
        "inline-flex shrink-0 items-center justify-center gap-1.5 rounded-md font-medium whitespace-nowrap transition-colors outline-none focus-visible:ring-2 focus-visible:ring-ring/50 disabled:pointer-events-none disabled:opacity-50 [&_svg]:size-4 [&_svg]:shrink-0",
        VARIANTS[variant],
        SIZES[size],
        className,
      )}
    />
  );
}
