"""A small Python file for examples/parse_python.py."""


def fibonacci(count):
    numbers = [0, 1]
    while len(numbers) < count:
        numbers.append(numbers[-1] +
                       numbers[-2])
    return numbers[:count]


class Greeter:
    def greet(self, name="world"):
        if not name:  # nobody to greet
            return None
        return f"hello, {name}"
