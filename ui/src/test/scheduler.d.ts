// The part of React's scheduler (a dependency of react-dom, without types of its own) the
// benchmarks use to wait for it.
declare module "scheduler" {
  export const unstable_IdlePriority: number;
  export function unstable_scheduleCallback(priority: number, callback: () => void): unknown;
}
